// CreateSM2Request: a PKCS#10 request for a new SM2 key pair. The platform encodes the part to be
// signed; the CSP hashes it with SM3 and signs it; its raw signature (r and s, least significant
// byte first) becomes the DER SEQUENCE of two INTEGERs; the platform encodes the signed request
// and writes it as base64 in CR LF lines of 64 characters. The key pair is made first.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "engine/algorithms.h"
#include "enroll/enroll_csp.h"
#include "enroll/local_buffer.h"
#include "enroll/request_parts.h"
#include "enroll/sm2_signature.h"
#include "operations/signature_text.h"
#include "report/error_report.h"
#include "util/encodings.h"
#include "quill_ids.h"

namespace {

constexpr DWORD kEncoding = kRequestEncoding;
constexpr size_t kSubjectChars = 1024;  // 1023 and the terminator
constexpr char kSm2WithSm3[] = "1.2.156.10197.1.501";

// The CSP's PUBLICKEYBLOB: header, bit length, then X and Y in 64-byte fields.
constexpr DWORD kBitLengthAt = 8, kXAt = 12, kYAt = 76, kCoordinateField = 64;
constexpr DWORD kBlobSize = kYAt + kCoordinateField;

bool AllZero(const BYTE* bytes, DWORD size) {
    for (DWORD i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

constexpr char kNot64Bytes[] = "The SM2 signature is not 64 bytes long!";

}  // namespace

int Sm2SignatureValue(const BYTE* signature, DWORD size, BYTE* value) {
    if (size == 0 || AllZero(signature, size)) {
        ReportError("CreateX509ReqData", "User Cancel");
        return 0;
    }
    if (size != kSm2SignatureLength) {
        ReportError("CreateX509ReqData", kNot64Bytes);
        return 0;
    }
    // The same DER form as the SM2 signature texts, as bytes.
    return static_cast<int>(Sm2SignatureDer(signature, value));
}

namespace {

// The public key of the pair as the point 04 || X || Y, each coordinate most significant byte
// first, from the CSP's PUBLICKEYBLOB.
CLocalBuffer Sm2PublicPoint(HCRYPTKEY key) {
    CLocalBuffer blob = FetchLocal(
        [&](void* out, DWORD* size) {
            return CryptExportKey(key, 0, PUBLICKEYBLOB, 0, static_cast<BYTE*>(out), size);
        },
        "CryptExportKey failed");
    if (!blob)
        return CLocalBuffer();
    DWORD bits = 0;
    if (blob.size >= kBlobSize)
        std::memcpy(&bits, blob.get() + kBitLengthAt, sizeof bits);
    const DWORD n = bits / 8;
    if (blob.size < kBlobSize || n == 0 || n > kCoordinateField) {
        ReportError("CreateX509ReqData", "The SM2 public key blob is malformed!");
        return CLocalBuffer();
    }
    reverseBytesString(blob.get() + kXAt, static_cast<int>(n));
    reverseBytesString(blob.get() + kYAt, static_cast<int>(n));
    CLocalBuffer point = AllocLocal(2 * n + 1);
    if (!point)
        return point;
    point.get()[0] = 0x04;
    std::memcpy(point.get() + 1, blob.get() + kXAt, n);
    std::memcpy(point.get() + 1 + n, blob.get() + kYAt, n);
    return point;
}

// The subject: the text as it is when it names a CN, else with "CN=" in front. A text that does
// not fit is refused, not cut: a cut name would certify someone else.
CLocalBuffer EncodeSm2Subject(const WCHAR* subject) {
    static const WCHAR kCnKey[] = {'C', 'N', '=', 0};
    const bool named = std::wcsstr(subject, kCnKey) != nullptr;
    const size_t length = std::wcslen(subject) + (named ? 0 : 3);
    if (length >= kSubjectChars) {
        ReportError("CreateX509ReqData", "The subject is longer than 1023 characters!");
        return CLocalBuffer();
    }
    WCHAR text[kSubjectChars] = {};
    if (!named)
        std::wmemcpy(text, kCnKey, 3);
    std::wmemcpy(text + (named ? 0 : 3), subject, std::wcslen(subject));
    return EncodeSubject(text, CERT_X500_NAME_STR, "CertStrToNameA failed");
}

// The request info to be signed: the subject and the SM2 public key on its curve.
CLocalBuffer EncodeSm2RequestInfo(const CLocalBuffer& name, const CLocalBuffer& point) {
    char keyOid[] = szOID_ECC_PUBLIC_KEY;
    CERT_REQUEST_INFO request = {};
    request.dwVersion = CERT_REQUEST_V1;
    request.Subject = {name.size, name.get()};
    request.SubjectPublicKeyInfo.Algorithm = {keyOid,
                                              {sizeof quill::ids::kSm2CurveParameters,
                                               const_cast<BYTE*>(quill::ids::kSm2CurveParameters)}};
    request.SubjectPublicKeyInfo.PublicKey = {point.size, point.get(), 0};
    return EncodeObject(kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &request);
}

// The CSP's SM3 signature of the request info as the DER value of the request's signature, into
// value (room for kSm2SignatureBuffer bytes); its length, or 0 after a report.
int SignSm2RequestInfo(HCRYPTPROV provider, DWORD keySpec, const CLocalBuffer& info, BYTE* value) {
    CHashHandle hash = HashBytes(provider, CALG_SM3, info.get(), info.size);
    if (!hash)
        return 0;
    BYTE signature[kSm2SignatureBuffer] = {};
    DWORD signatureSize = 0;
    const SizedCall signedHash = CallSized(
        [&](void* out, DWORD* size) {
            return CryptSignHashW(hash.get(), keySpec, nullptr, 0, static_cast<BYTE*>(out), size);
        },
        [&](DWORD size) { return size <= sizeof signature ? signature : nullptr; }, &signatureSize);
    if (signedHash == SizedCall::kNoRoom) {
        ReportError("CreateX509ReqData", kNot64Bytes);
        return 0;
    }
    if (signedHash != SizedCall::kDone) {
        ReportSystemError("CryptSignHash failed");
        return 0;
    }
    return Sm2SignatureValue(signature, signatureSize, value);
}

// The signed request: the request info, SM2 with SM3, and the signature value.
CLocalBuffer EncodeSignedRequest(const CLocalBuffer& info, const BYTE* value, int valueSize) {
    // The encoder keeps signature bits least significant byte first, so it gets them reversed.
    BYTE reversed[kSm2SignatureBuffer] = {};
    for (int i = 0; i < valueSize; ++i)
        reversed[i] = value[valueSize - 1 - i];
    char signatureOid[sizeof kSm2WithSm3];
    std::memcpy(signatureOid, kSm2WithSm3, sizeof kSm2WithSm3);
    CERT_SIGNED_CONTENT_INFO signedInfo = {};
    signedInfo.ToBeSigned = {info.size, info.get()};
    signedInfo.SignatureAlgorithm = {signatureOid, {0, nullptr}};
    signedInfo.Signature = {static_cast<DWORD>(valueSize), reversed, 0};
    return EncodeObject(kEncoding, X509_CERT, &signedInfo);
}

// The platform's base64 of the request, in CR LF lines of 64 characters, as a wide text.
CWideText Base64Lines(const CLocalBuffer& encoded) {
    CMallocPtr<char> base64;
    DWORD chars = 0;
    const SizedCall written = CallSized(
        [&](void* out, DWORD* size) {
            return CryptBinaryToStringA(encoded.get(), encoded.size, CRYPT_STRING_BASE64,
                                        static_cast<LPSTR>(out), size);
        },
        [&](DWORD size) {
            base64.reset(static_cast<char*>(std::calloc(size_t{size} + 1, 1)));
            return base64.get();
        },
        &chars);
    if (written == SizedCall::kNoRoom) {
        ReportSystemError("malloc failed");
        return CWideText();
    }
    if (written != SizedCall::kDone) {
        ReportSystemError("CryptBinaryToStringA failed");
        return CWideText();
    }
    return NewWideText(base64.get());
}

}  // namespace

CWideText CEnrollCSP::CreateSM2Request(const WCHAR* subject) {
    CRequestKey made = MakeRequestKey();
    if (!made.key)
        return CWideText();
    CLocalBuffer point = Sm2PublicPoint(made.key.get());
    if (!point)
        return CWideText();
    CLocalBuffer name = EncodeSm2Subject(subject);
    if (!name)
        return CWideText();
    CLocalBuffer info = EncodeSm2RequestInfo(name, point);
    if (!info)
        return CWideText();
    BYTE value[kSm2SignatureBuffer] = {};
    const int valueSize = SignSm2RequestInfo(made.provider.get(), m_dwKeySpec, info, value);
    if (valueSize == 0)
        return CWideText();
    CLocalBuffer encoded = EncodeSignedRequest(info, value, valueSize);
    if (!encoded)
        return CWideText();
    return Base64Lines(encoded);
}

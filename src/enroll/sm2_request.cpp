// CreateSM2Request: a PKCS#10 request for a new SM2 key pair. The platform encodes the part to be
// signed; the CSP hashes it with SM3 and signs it; its raw signature (r and s, least significant
// byte first) becomes the DER SEQUENCE of two INTEGERs; the platform encodes the signed request
// and writes it as base64 in CR LF lines of 64 characters. The key pair is made first.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "engine/algorithms.h"
#include "enroll/enroll_csp.h"
#include "enroll/sm2_signature.h"
#include "operations/signature_text.h"
#include "report/error_report.h"
#include "util/encodings.h"
#include "quill_ids.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;  // 0x10001
constexpr size_t kSubjectChars = 1024;                                // 1023 and the terminator
constexpr char kSm2WithSm3[] = "1.2.156.10197.1.501";

// The CSP's PUBLICKEYBLOB: header, bit length, then X and Y in 64-byte fields.
constexpr DWORD kBitLengthAt = 8, kXAt = 12, kYAt = 76, kCoordinateField = 64;
constexpr DWORD kBlobSize = kYAt + kCoordinateField;

// A CryptoAPI call's output by the two-call protocol into a new zero-filled C-heap block.
template <typename Call>
CMallocPtr<BYTE> Fetch(Call&& call, const char* context, DWORD* size) {
    *size = 0;
    if (!call(nullptr, size)) {
        ReportSystemError(context);
        return nullptr;
    }
    CMallocPtr<BYTE> block(static_cast<BYTE*>(std::calloc(*size ? *size : 1, 1)));
    if (!block) {
        ReportSystemError("malloc failed");
        return nullptr;
    }
    if (!call(block.get(), size)) {
        ReportSystemError(context);
        return nullptr;
    }
    return block;
}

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
    // The shared encoder of the SM2 signature texts, its hexadecimal read back as bytes.
    CMallocPtr<char> hex(Sm2SignatureText(signature));
    if (!hex) {
        ReportSystemError("malloc failed");
        return 0;
    }
    const int length = hex2Byte(hex.get(), value);
    return length > 0 ? length : 0;
}

CWideText CEnrollCSP::CreateSM2Request(const WCHAR* subject) {
    CProvHandle provider = AcquireEnrollContext();
    if (!provider)
        return CWideText();
    CKeyHandle key = GenerateKeyPair(provider.get());
    if (!key)
        return CWideText();

    DWORD blobSize = 0;
    CMallocPtr<BYTE> blob = Fetch(
        [&](BYTE* out, DWORD* size) {
            return CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, out, size);
        },
        "CryptExportKey failed", &blobSize);
    if (!blob)
        return CWideText();
    DWORD bits = 0;
    if (blobSize >= kBlobSize)
        std::memcpy(&bits, blob.get() + kBitLengthAt, sizeof bits);
    const DWORD n = bits / 8;
    if (blobSize < kBlobSize || n == 0 || n > kCoordinateField) {
        ReportError("CreateX509ReqData", "The SM2 public key blob is malformed!");
        return CWideText();
    }

    // Subject: the text as it is when it names a CN, else with "CN=" in front. A text that does
    // not fit is refused, not cut: a cut name would certify someone else.
    static const WCHAR kCnKey[] = {'C', 'N', '=', 0};
    const bool named = std::wcsstr(subject, kCnKey) != nullptr;
    const size_t length = std::wcslen(subject) + (named ? 0 : 3);
    if (length >= kSubjectChars) {
        ReportError("CreateX509ReqData", "The subject is longer than 1023 characters!");
        return CWideText();
    }
    WCHAR text[kSubjectChars] = {};
    if (!named)
        std::wmemcpy(text, kCnKey, 3);
    std::wmemcpy(text + (named ? 0 : 3), subject, std::wcslen(subject));
    DWORD nameSize = 0;
    CMallocPtr<BYTE> name = Fetch(
        [&](BYTE* out, DWORD* size) {
            return CertStrToNameW(kEncoding, text, CERT_X500_NAME_STR, nullptr, out, size, nullptr);
        },
        "CertStrToNameA failed", &nameSize);
    if (!name)
        return CWideText();

    // The point 04 || X || Y, each coordinate most significant byte first.
    reverseBytesString(blob.get() + kXAt, static_cast<int>(n));
    reverseBytesString(blob.get() + kYAt, static_cast<int>(n));
    const DWORD pointSize = 2 * n + 1;
    CMallocPtr<BYTE> point(static_cast<BYTE*>(std::calloc(pointSize, 1)));
    if (!point) {
        ReportSystemError("malloc failed");
        return CWideText();
    }
    point.get()[0] = 0x04;
    std::memcpy(point.get() + 1, blob.get() + kXAt, n);
    std::memcpy(point.get() + 1 + n, blob.get() + kYAt, n);

    char keyOid[] = szOID_ECC_PUBLIC_KEY;
    CERT_REQUEST_INFO request = {};
    request.dwVersion = CERT_REQUEST_V1;
    request.Subject = {nameSize, name.get()};
    request.SubjectPublicKeyInfo.Algorithm = {keyOid,
                                              {sizeof quill::ids::kSm2CurveParameters,
                                               const_cast<BYTE*>(quill::ids::kSm2CurveParameters)}};
    request.SubjectPublicKeyInfo.PublicKey = {pointSize, point.get(), 0};
    DWORD infoSize = 0;
    CMallocPtr<BYTE> info = Fetch(
        [&](BYTE* out, DWORD* size) {
            return CryptEncodeObject(kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &request, out,
                                     size);
        },
        "CryptEncodeObject failed", &infoSize);
    point.reset();
    if (!info)
        return CWideText();

    CHashHandle hash;
    if (!CryptCreateHash(provider.get(), CALG_SM3, 0, 0, hash.put())) {
        ReportSystemError("CryptCreateHash failed");
        return CWideText();
    }
    if (!CryptHashData(hash.get(), info.get(), infoSize, 0)) {
        ReportSystemError("CryptHashData failed");
        return CWideText();
    }
    DWORD signatureSize = 0;
    if (!CryptSignHashW(hash.get(), m_dwKeySpec, nullptr, 0, nullptr, &signatureSize)) {
        ReportSystemError("CryptSignHash failed");
        return CWideText();
    }
    BYTE signature[kSm2SignatureBuffer] = {};
    if (signatureSize > kSm2SignatureBuffer) {
        ReportError("CreateX509ReqData", kNot64Bytes);
        return CWideText();
    }
    if (!CryptSignHashW(hash.get(), m_dwKeySpec, nullptr, 0, signature, &signatureSize)) {
        ReportSystemError("CryptSignHash failed");
        return CWideText();
    }
    BYTE value[kSm2SignatureBuffer] = {};
    const int valueSize = Sm2SignatureValue(signature, signatureSize, value);
    if (valueSize == 0)
        return CWideText();
    // The encoder keeps signature bits least significant byte first, so it gets them reversed.
    BYTE reversed[kSm2SignatureBuffer] = {};
    for (int i = 0; i < valueSize; ++i)
        reversed[i] = value[valueSize - 1 - i];

    char signatureOid[sizeof kSm2WithSm3];
    std::memcpy(signatureOid, kSm2WithSm3, sizeof kSm2WithSm3);
    CERT_SIGNED_CONTENT_INFO signedInfo = {};
    signedInfo.ToBeSigned = {infoSize, info.get()};
    signedInfo.SignatureAlgorithm = {signatureOid, {0, nullptr}};
    signedInfo.Signature = {static_cast<DWORD>(valueSize), reversed, 0};
    DWORD encodedSize = 0;
    CMallocPtr<BYTE> encoded = Fetch(
        [&](BYTE* out, DWORD* size) {
            return CryptEncodeObject(kEncoding, X509_CERT, &signedInfo, out, size);
        },
        "CryptEncodeObject failed", &encodedSize);
    if (!encoded)
        return CWideText();

    DWORD chars = 0;
    if (!CryptBinaryToStringA(encoded.get(), encodedSize, CRYPT_STRING_BASE64, nullptr, &chars)) {
        ReportSystemError("CryptBinaryToStringA failed");
        return CWideText();
    }
    CMallocPtr<char> base64(static_cast<char*>(std::calloc(size_t{chars} + 1, 1)));
    if (!base64) {
        ReportSystemError("malloc failed");
        return CWideText();
    }
    if (!CryptBinaryToStringA(encoded.get(), encodedSize, CRYPT_STRING_BASE64, base64.get(),
                              &chars)) {
        ReportSystemError("CryptBinaryToStringA failed");
        return CWideText();
    }
    return NewWideText(base64.get());
}

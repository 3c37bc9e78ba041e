// CreateRSARequest: a PKCS#10 request for a new RSA key pair, signed with MD5 and RSA by the
// platform, carrying the system version, the enrollment CSP and an extension request (subject
// key identifier, key usage). Every part the key does not decide is prepared before the key
// exists, so a subject the name encoder rejects creates no key.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "enroll/enroll_csp.h"
#include "enroll/local_buffer.h"
#include "report/error_report.h"
#include "util/encodings.h"

namespace {

// Builds a certificate request in layers: each helper returns a finished DER block, and the next
// layer refers to that block by pointer and length. CreateRSARequest encodes the subject, version
// and CSP values, then opens the container and makes the key pair, and finally encodes the parts
// that depend on the key, signs the whole and turns it into base64 text. The blocks are only
// borrowed by the platform structures, so their owners must stay alive until the signing call has
// returned. A step that fails yields an empty buffer, which ends the build.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;              // 0x10001
constexpr DWORD kSubjectFormat = CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;  // 0x02000002
// Five DWORDs (20 bytes) and a service pack text of 128 two-byte characters (256 bytes) make 276.
constexpr DWORD kVersionInfoSize = 276;  // Windows' OSVERSIONINFOW
constexpr size_t kVersionTextSize = 260;
constexpr char kSignatureOid[] = "1.2.840.113549.1.1.4";  // md5WithRSAEncryption

// The four numbers of the running system as "major.minor.build.platform", IA5String-encoded.
CLocalBuffer EncodeVersionAttribute() {
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = kVersionInfoSize;
    GetVersionExW(&version);
    char text[kVersionTextSize] = {};
    // Four numbers of at most 10 digits and three dots take 43 characters, so the text is not cut
    // at 260.
    const int length = std::snprintf(
        text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(version.dwMajorVersion),
        static_cast<unsigned>(version.dwMinorVersion), static_cast<unsigned>(version.dwBuildNumber),
        static_cast<unsigned>(version.dwPlatformId));
    CERT_NAME_VALUE value = {};
    value.dwValueType = CERT_RDN_IA5_STRING;
    // The length leaves out the terminator: "10.0.19045.2" gives 12 content bytes, encoded as 14
    // with tag and length.
    value.Value.cbData = static_cast<DWORD>(length > 0 ? length : 0);
    value.Value.pbData = reinterpret_cast<BYTE*>(text);
    return EncodeObject(kEncoding, X509_ANY_STRING, &value);
}

}  // namespace

CLocalBuffer AllocLocal(DWORD size) {
    CLocalBuffer buffer;
    // Without LMEM_MOVEABLE the block is fixed, so the returned handle is itself the address and
    // can be cast to a pointer.
    buffer.data.reset(static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, size)));
    if (!buffer) {
        ReportSystemError("LocalAlloc failed");
        return buffer;
    }
    buffer.size = size;
    return buffer;
}

// The first call, with no output, only measures; the second writes into the block. Pointers inside
// structInfo must stay valid across both calls.
CLocalBuffer EncodeObject(DWORD encodingType, LPCSTR structType, const void* structInfo) {
    DWORD size = 0;
    if (!CryptEncodeObject(encodingType, structType, structInfo, nullptr, &size)) {
        ReportSystemError("CryptEncodeObject failed");
        return CLocalBuffer();
    }
    CLocalBuffer buffer = AllocLocal(size);
    if (!buffer)
        return buffer;
    if (!CryptEncodeObject(encodingType, structType, structInfo, buffer.get(), &size)) {
        ReportSystemError("CryptEncodeObject failed");
        return CLocalBuffer();
    }
    // The measured size may exceed what is finally written. Callers nest these blocks by their
    // size, so keeping the larger figure would put trailing zero bytes inside the outer encoding.
    buffer.size = size;
    return buffer;
}

namespace {

// The enrollment-CSP attribute's value: SEQUENCE { INTEGER key spec, BMPString CSP name,
// BIT STRING empty }. The three parts are released on every path.
CLocalBuffer EncodeCSPAttribute(DWORD keySpec, const WCHAR* provider) {
    // X509_INTEGER reads its input as an int, hence the signed copy; key spec 1 becomes 02 01 01.
    const int spec = static_cast<int>(keySpec);
    CLocalBuffer integer = EncodeObject(kEncoding, X509_INTEGER, &spec);
    if (!integer)
        return CLocalBuffer();
    CERT_NAME_VALUE name = {};
    name.dwValueType = CERT_RDN_BMP_STRING;
    // The length is in bytes, not characters, and excludes the terminator: a 10-character name
    // gives 20.
    name.Value.cbData = static_cast<DWORD>(std::wcslen(provider) * sizeof(WCHAR));
    name.Value.pbData = reinterpret_cast<BYTE*>(const_cast<WCHAR*>(provider));
    CLocalBuffer bmp = EncodeObject(kEncoding, X509_UNICODE_NAME_VALUE, &name);
    if (!bmp)
        return CLocalBuffer();
    // A zero-length bit string still has an encoding, 03 01 00, so the sequence keeps its third
    // element.
    CRYPT_BIT_BLOB none = {};
    CLocalBuffer bits = EncodeObject(kEncoding, X509_BITS, &none);
    if (!bits)
        return CLocalBuffer();
    // X509_SEQUENCE_OF_ANY wraps elements that are already encoded and keeps their order; the
    // integer, name and bits must therefore be complete DER values here.
    CRYPT_DER_BLOB parts[] = {
        {integer.size, integer.get()}, {bmp.size, bmp.get()}, {bits.size, bits.get()}};
    CRYPT_SEQUENCE_OF_ANY sequence = {3, parts};
    return EncodeObject(kEncoding, X509_SEQUENCE_OF_ANY, &sequence);
}

// SHA-1 of the subjectPublicKey bits, the key identifier of RFC 5280 (method 1): a digest of the
// key alone, the same for the same key on every run.
CLocalBuffer HashKeyInfo(HCRYPTPROV provider, const CERT_PUBLIC_KEY_INFO* info) {
    CHashHandle hash;
    if (!CryptCreateHash(provider, CALG_SHA1, 0, 0, hash.put())) {
        ReportSystemError("CryptCreateHash failed");
        return CLocalBuffer();
    }
    // Only the key bits are hashed, without the algorithm identifier that info also holds.
    if (!CryptHashData(hash.get(), info->PublicKey.pbData, info->PublicKey.cbData, 0)) {
        ReportSystemError("CryptHashData failed");
        return CLocalBuffer();
    }
    DWORD size = 0;
    if (!CryptGetHashParam(hash.get(), HP_HASHVAL, nullptr, &size, 0)) {
        ReportSystemError("CryptGetHashParam failed");
        return CLocalBuffer();
    }
    // The size comes from the hash object; for SHA-1 it is 20 bytes.
    CLocalBuffer digest = AllocLocal(size);
    if (!digest)
        return digest;
    if (!CryptGetHashParam(hash.get(), HP_HASHVAL, digest.get(), &size, 0)) {
        ReportSystemError("CryptGetHashParam failed");
        return CLocalBuffer();
    }
    digest.size = size;
    return digest;
}

}  // namespace

CWideText CEnrollCSP::CreateRSARequest(const WCHAR* subject) {
    // Subject, as the reverse of the text's order.
    DWORD size = 0;
    // The measuring call also parses the text, so a malformed subject is refused here, before a
    // container is opened.
    if (!CertStrToNameW(kEncoding, subject, kSubjectFormat, nullptr, nullptr, &size, nullptr)) {
        ReportSystemError("CertStrToName failed");
        return CWideText();
    }
    CLocalBuffer name = AllocLocal(size);
    if (!name)
        return CWideText();
    if (!CertStrToNameW(kEncoding, subject, kSubjectFormat, nullptr, name.get(), &size, nullptr)) {
        ReportSystemError("CertStrToName failed");
        return CWideText();
    }
    name.size = size;

    CLocalBuffer version = EncodeVersionAttribute();
    if (!version)
        return CWideText();
    CLocalBuffer csp = EncodeCSPAttribute(m_dwKeySpec, m_wszProvider);
    if (!csp)
        return CWideText();

    // From here on a call can leave lasting changes. The provider is declared before the key so
    // that, in reverse order of destruction, the key handle goes first and the context it depends
    // on is released last.
    CProvHandle provider = AcquireEnrollContext();
    if (!provider)
        return CWideText();
    // The handle is not passed on below: export and signing find the pair through the provider and
    // m_dwKeySpec, so the key spec must not change until the request is signed. A later failure
    // leaves the new pair in the container.
    CKeyHandle key = GenerateKeyPair(provider.get());
    if (!key)
        return CWideText();

    if (!CryptExportPublicKeyInfo(provider.get(), m_dwKeySpec, kEncoding, nullptr, &size)) {
        ReportSystemError("CryptExportPublicKeyInfo failed");
        return CWideText();
    }
    CLocalBuffer keyInfo = AllocLocal(size);
    if (!keyInfo)
        return CWideText();
    // The block holds the structure followed by the data its pointers refer to, so publicKey is
    // valid only while keyInfo lives.
    auto* publicKey = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(keyInfo.get());
    if (!CryptExportPublicKeyInfo(provider.get(), m_dwKeySpec, kEncoding, publicKey, &size)) {
        ReportSystemError("CryptExportPublicKeyInfo failed");
        return CWideText();
    }

    CLocalBuffer digest = HashKeyInfo(provider.get(), publicKey);
    if (!digest)
        return CWideText();
    CRYPT_DATA_BLOB keyId = {digest.size, digest.get()};
    CLocalBuffer subjectKeyId = EncodeObject(kEncoding, szOID_SUBJECT_KEY_IDENTIFIER, &keyId);
    if (!subjectKeyId)
        return CWideText();
    // Key spec 1 gives key encipherment (0x20); otherwise the usage is digital signature (0x80).
    BYTE usageBits = m_dwKeySpec == AT_KEYEXCHANGE ? CERT_KEY_ENCIPHERMENT_KEY_USAGE
                                                   : CERT_DIGITAL_SIGNATURE_KEY_USAGE;
    CRYPT_BIT_BLOB usage = {1, &usageBits, 0};
    CLocalBuffer keyUsage = EncodeObject(kEncoding, szOID_KEY_USAGE, &usage);
    if (!keyUsage)
        return CWideText();
    // The structures take non-const char pointers, which string literals do not convert to, so the
    // OIDs are copied into local arrays.
    char skiOid[] = szOID_SUBJECT_KEY_IDENTIFIER, kuOid[] = szOID_KEY_USAGE;
    // The flag marks an extension as critical: the key identifier is not, the key usage is.
    CERT_EXTENSION extensionList[] = {
        {skiOid, FALSE, {subjectKeyId.size, subjectKeyId.get()}},
        {kuOid, TRUE, {keyUsage.size, keyUsage.get()}},
    };
    CERT_EXTENSIONS extensionSet = {2, extensionList};
    CLocalBuffer extensions = EncodeObject(kEncoding, X509_EXTENSIONS, &extensionSet);
    if (!extensions)
        return CWideText();

    char osOid[] = szOID_OS_VERSION, cspOid[] = szOID_ENROLLMENT_CSP_PROVIDER,
         extOid[] = szOID_RSA_certExtensions;
    // Values and attributes are paired by index, so a change of order in one array must be made in
    // the other.
    CRYPT_ATTR_BLOB values[] = {
        {version.size, version.get()}, {csp.size, csp.get()}, {extensions.size, extensions.get()}};
    CRYPT_ATTRIBUTE attributes[] = {
        {osOid, 1, &values[0]}, {cspOid, 1, &values[1]}, {extOid, 1, &values[2]}};
    CERT_REQUEST_INFO request = {};
    request.dwVersion = CERT_REQUEST_V1;
    request.Subject = {name.size, name.get()};
    // This copies the structure but not the key bits, which still lie in keyInfo's block.
    request.SubjectPublicKeyInfo = *publicKey;
    request.cAttribute = 3;
    request.rgAttribute = attributes;
    char signatureOid[sizeof kSignatureOid];
    std::memcpy(signatureOid, kSignatureOid, sizeof kSignatureOid);
    CRYPT_ALGORITHM_IDENTIFIER algorithm = {signatureOid, {0, nullptr}};

    // Measures the signed request; the second call must get the same arguments, plus the buffer.
    if (!CryptSignAndEncodeCertificate(provider.get(), m_dwKeySpec, kEncoding,
                                       X509_CERT_REQUEST_TO_BE_SIGNED, &request, &algorithm,
                                       nullptr, nullptr, &size)) {
        ReportSystemError("CryptSignAndEncodeCertificate failed");
        return CWideText();
    }
    CLocalBuffer signedRequest = AllocLocal(size);
    if (!signedRequest)
        return CWideText();
    if (!CryptSignAndEncodeCertificate(provider.get(), m_dwKeySpec, kEncoding,
                                       X509_CERT_REQUEST_TO_BE_SIGNED, &request, &algorithm,
                                       nullptr, signedRequest.get(), &size)) {
        ReportSystemError("CryptSignAndEncodeCertificate failed");
        return CWideText();
    }

    // The length is the one the signing call reported, not the block's capacity, so unused bytes
    // at the end stay out of the base64 text.
    CMallocPtr<char> text(b64encode(signedRequest.get(), static_cast<int>(size)));
    if (!text)
        return CWideText();
    return NewWideText(text.get());
}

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
#include "enroll/request_parts.h"
#include "report/error_report.h"
#include "util/encodings.h"

namespace {

constexpr DWORD kEncoding = kRequestEncoding;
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

// The CERT_PUBLIC_KEY_INFO of the key spec's pair.
CLocalBuffer ExportPublicKeyInfo(HCRYPTPROV provider, DWORD keySpec) {
    return FetchLocal(
        [&](void* out, DWORD* size) {
            return CryptExportPublicKeyInfo(provider, keySpec, kEncoding,
                                            static_cast<PCERT_PUBLIC_KEY_INFO>(out), size);
        },
        "CryptExportPublicKeyInfo failed");
}

// SHA-1 of the subjectPublicKey bits, the key identifier of RFC 5280 (method 1): a digest of the
// key alone, the same for the same key on every run.
CLocalBuffer HashKeyInfo(HCRYPTPROV provider, const CERT_PUBLIC_KEY_INFO* info) {
    CHashHandle hash =
        HashBytes(provider, CALG_SHA1, info->PublicKey.pbData, info->PublicKey.cbData);
    if (!hash)
        return CLocalBuffer();
    return FetchLocal(
        [&](void* out, DWORD* size) {
            return CryptGetHashParam(hash.get(), HP_HASHVAL, static_cast<BYTE*>(out), size, 0);
        },
        "CryptGetHashParam failed");
}

// The extension request: the subject key identifier and the key usage of the key spec.
CLocalBuffer EncodeExtensions(HCRYPTPROV provider, const CERT_PUBLIC_KEY_INFO* publicKey,
                              DWORD keySpec) {
    CLocalBuffer digest = HashKeyInfo(provider, publicKey);
    if (!digest)
        return CLocalBuffer();
    CRYPT_DATA_BLOB keyId = {digest.size, digest.get()};
    CLocalBuffer subjectKeyId = EncodeObject(kEncoding, szOID_SUBJECT_KEY_IDENTIFIER, &keyId);
    if (!subjectKeyId)
        return CLocalBuffer();
    BYTE usageBits = keySpec == AT_KEYEXCHANGE ? CERT_KEY_ENCIPHERMENT_KEY_USAGE
                                               : CERT_DIGITAL_SIGNATURE_KEY_USAGE;
    CRYPT_BIT_BLOB usage = {1, &usageBits, 0};
    CLocalBuffer keyUsage = EncodeObject(kEncoding, szOID_KEY_USAGE, &usage);
    if (!keyUsage)
        return CLocalBuffer();
    char skiOid[] = szOID_SUBJECT_KEY_IDENTIFIER, kuOid[] = szOID_KEY_USAGE;
    CERT_EXTENSION extensionList[] = {
        {skiOid, FALSE, {subjectKeyId.size, subjectKeyId.get()}},
        {kuOid, TRUE, {keyUsage.size, keyUsage.get()}},
    };
    CERT_EXTENSIONS extensionSet = {2, extensionList};
    return EncodeObject(kEncoding, X509_EXTENSIONS, &extensionSet);
}

// The parts of the request info that come as encodings.
struct RequestParts {
    const CLocalBuffer& name;
    const CLocalBuffer& version;
    const CLocalBuffer& csp;
    const CLocalBuffer& extensions;
};

// The request info of the parts and the public key, signed with MD5 and RSA by the key spec's
// pair and encoded.
CLocalBuffer SignRequest(HCRYPTPROV provider, DWORD keySpec, const RequestParts& parts,
                         const CERT_PUBLIC_KEY_INFO& publicKey) {
    char osOid[] = szOID_OS_VERSION, cspOid[] = szOID_ENROLLMENT_CSP_PROVIDER,
         extOid[] = szOID_RSA_certExtensions;
    CRYPT_ATTR_BLOB values[] = {{parts.version.size, parts.version.get()},
                                {parts.csp.size, parts.csp.get()},
                                {parts.extensions.size, parts.extensions.get()}};
    CRYPT_ATTRIBUTE attributes[] = {
        {osOid, 1, &values[0]}, {cspOid, 1, &values[1]}, {extOid, 1, &values[2]}};
    CERT_REQUEST_INFO request = {};
    request.dwVersion = CERT_REQUEST_V1;
    request.Subject = {parts.name.size, parts.name.get()};
    request.SubjectPublicKeyInfo = publicKey;
    request.cAttribute = 3;
    request.rgAttribute = attributes;
    char signatureOid[sizeof kSignatureOid];
    std::memcpy(signatureOid, kSignatureOid, sizeof kSignatureOid);
    CRYPT_ALGORITHM_IDENTIFIER algorithm = {signatureOid, {0, nullptr}};
    return FetchLocal(
        [&](void* out, DWORD* size) {
            return CryptSignAndEncodeCertificate(
                provider, keySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &request, &algorithm,
                nullptr, static_cast<BYTE*>(out), size);
        },
        "CryptSignAndEncodeCertificate failed");
}

}  // namespace

CWideText CEnrollCSP::CreateRSARequest(const WCHAR* subject) {
    // Subject, as the reverse of the text's order.
    CLocalBuffer name = EncodeSubject(subject, kSubjectFormat, "CertStrToName failed");
    if (!name)
        return CWideText();
    CLocalBuffer version = EncodeVersionAttribute();
    if (!version)
        return CWideText();
    CLocalBuffer csp = EncodeCSPAttribute(m_dwKeySpec, m_wszProvider);
    if (!csp)
        return CWideText();

    CRequestKey made = MakeRequestKey();
    if (!made.key)
        return CWideText();
    CLocalBuffer keyInfo = ExportPublicKeyInfo(made.provider.get(), m_dwKeySpec);
    if (!keyInfo)
        return CWideText();
    const auto* publicKey = reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(keyInfo.get());
    CLocalBuffer extensions = EncodeExtensions(made.provider.get(), publicKey, m_dwKeySpec);
    if (!extensions)
        return CWideText();

    CLocalBuffer signedRequest =
        SignRequest(made.provider.get(), m_dwKeySpec, {name, version, csp, extensions}, *publicKey);
    if (!signedRequest)
        return CWideText();
    CMallocPtr<char> text(b64encode(signedRequest.get(), static_cast<int>(signedRequest.size)));
    if (!text)
        return CWideText();
    return NewWideText(text.get());
}

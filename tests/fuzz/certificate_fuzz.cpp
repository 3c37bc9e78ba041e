// Certificate decoding: a context from DER, and what the plug-in reads of it (names, public
// key, properties).
#include <cstdint>
#include <vector>

#include "util/win32.h"

// Feeds the input bytes to the certificate decoder and, when they parse, runs name formatting,
// hashing and public key import on the one context, ignoring their results because only crashes
// matter.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, data, static_cast<DWORD>(size));
    if (cert == nullptr)
        return 0;
    for (CERT_NAME_BLOB* name : {&cert->pCertInfo->Subject, &cert->pCertInfo->Issuer}) {
        DWORD n = CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, 0);
        // The first call counts the terminating null in n, so the buffer keeps one spare element.
        std::vector<WCHAR> text(n + 1);
        CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, text.data(), n);
    }
    // A SHA-1 hash takes 20 bytes.
    BYTE hash[20];
    DWORD hashSize = sizeof hash;
    CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &hashSize);
    HCRYPTPROV prov = 0;
    // A verify-only context needs no key container, so runs leave no stored keys.
    if (CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                             CRYPT_VERIFYCONTEXT)) {
        HCRYPTKEY key = 0;
        if (CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING,
                                     &cert->pCertInfo->SubjectPublicKeyInfo, &key))
            CryptDestroyKey(key);
        CryptReleaseContext(prov, 0);
    }
    CertFreeCertificateContext(cert);
    return 0;
}

// Registration of key pairs' certificates in the user's stores; see key_registration.h.
// OpenSSL first: wincrypt.h defines X509_NAME and friends as structure-type macros.
#include <openssl/x509.h>
#include "key_registration.h"

#include <strings.h>

#include <memory>

#include "cert_store_db.h"
#include "crypt_internal.h"
#include "utf8.h"

namespace quill::posix {
namespace {

struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
using StoreOwner = std::unique_ptr<void, StoreCloser>;

struct ContextFree {
    void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using ContextOwner = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

bool NamesThisKey(PCCERT_CONTEXT cert, const KeyHome& home, DWORD keySpec) {
    DWORD size = 0;
    // The first call asks only for the size, the second fills the block. A certificate without the
    // property is linked to no key and ends here.
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return false;
    std::vector<BYTE> block(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size))
        return false;
    // The name pointers in info point into block, so block must stay alive and unchanged until
    // both names have been converted.
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    if (info->dwKeySpec != keySpec || ((info->dwFlags & CRYPT_MACHINE_KEYSET) != 0) != home.machine)
        return false;
    const std::string provider = info->pwszProvName ? utf8::FromWide(info->pwszProvName) : "";
    const std::string container =
        info->pwszContainerName ? utf8::FromWide(info->pwszContainerName) : "";
    // Provider and container names match regardless of case. A name missing from the property was
    // turned into an empty string and so matches only an empty one in home.
    return strcasecmp(provider.c_str(), home.provider.c_str()) == 0 &&
           strcasecmp(container.c_str(), home.container.c_str()) == 0;
}

bool ContextHoldsKey(PCCERT_CONTEXT cert, EVP_PKEY* key) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> certKey(
        PublicKeyFromInfo(&cert->pCertInfo->SubjectPublicKeyInfo), EVP_PKEY_free);
    // EVP_PKEY_eq can also return negative values, for instance for keys of different types, so
    // only 1 counts as a match. It compares public parts, which is all a certificate has.
    return certKey != nullptr && EVP_PKEY_eq(certKey.get(), key) == 1;
}

}  // namespace

bool CertificateHoldsKey(const Bytes& certificate, EVP_PKEY* key) {
    ContextOwner cert(CertCreateCertificateContext(X509_ASN_ENCODING, certificate.data(),
                                                   static_cast<DWORD>(certificate.size())));
    // Bytes that do not parse as a certificate give a null context and so the answer false, not an
    // error.
    return cert != nullptr && ContextHoldsKey(cert.get(), key);
}

DWORD RegisterCertificate(const KeyHome& home, DWORD keySpec, const Bytes& certificate) {
    const std::wstring storeName = utf8::ToWide(home.store);
    StoreOwner store(CertOpenSystemStoreW(0, storeName.c_str()));
    // The error is read before the owners' destructors run, so closing the store on the way out
    // cannot change what is returned.
    if (store == nullptr)
        return GetLastError();
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, certificate.data(),
                                          static_cast<DWORD>(certificate.size()),
                                          CERT_STORE_ADD_USE_EXISTING, &added))
        return GetLastError();
    // Declared after store, so the context is freed before the store is closed. With
    // CERT_STORE_ADD_USE_EXISTING it may be a certificate that was already there, whose key link
    // is then set to this pair.
    ContextOwner cert(added);
    std::wstring container = utf8::ToWide(home.container);
    std::wstring provider = utf8::ToWide(home.provider);
    CRYPT_KEY_PROV_INFO info = {};
    // The structure wants writable pointers, hence the local copies; they must outlive the
    // property call below.
    info.pwszContainerName = &container[0];
    info.pwszProvName = &provider[0];
    info.dwProvType = PROV_RSA_FULL;
    info.dwFlags = home.machine ? CRYPT_MACHINE_KEYSET : 0;
    info.dwKeySpec = keySpec;
    if (!CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        return GetLastError();
    return ERROR_SUCCESS;
}

bool HasRegisteredCertificate(const KeyHome& home, DWORD keySpec, EVP_PKEY* key) {
    // Every store the user has, not only those the providers register in: a certificate moved
    // to another store, or imported there with its key, still relies on the pair.
    std::vector<std::string> stores;
    if (!cert::StoresInUse(&stores))
        return true;  // cannot tell: the pair is kept
    for (const std::string& name : stores) {
        StoreOwner store(CertOpenSystemStoreW(0, utf8::ToWide(name).c_str()));
        if (store == nullptr)
            continue;
        // The enumeration frees the context passed to it as the previous one, so the loop must not
        // free it too. Leaving early skips that step, which is why the match below frees cert
        // itself.
        for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store.get(), nullptr);
             cert != nullptr; cert = CertEnumCertificatesInStore(store.get(), cert)) {
            // Both tests are needed: the property must name this container, and the certificate
            // must hold this very public key. A certificate that names the container but belongs
            // to another key does not count.
            if (NamesThisKey(cert, home, keySpec) && ContextHoldsKey(cert, key)) {
                CertFreeCertificateContext(cert);
                return true;
            }
        }
    }
    return false;
}

}  // namespace quill::posix

// PKCS#12 import: the certificates of a PFX go into a new memory store; each private key goes
// into a new key container of the provider for its key type (RSA or SM2), and the certificate it
// belongs to gets CERT_KEY_PROV_INFO_PROP_ID naming that container.
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "utf8.h"
#include "crypt_internal.h"
#include "crypt_containers.h"
#include "entry_point.h"
#include "user_db.h"

using namespace quill::posix;

namespace {

struct P12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

const WCHAR kSm2Provider[] = L"Quillmark SM2 Cryptographic Service Provider";

// A fresh container name in the "{GUID}" form Windows gives imported keys.
std::wstring NewContainerName() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        return L"";
    char text[40];
    snprintf(text, sizeof text,
             "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return quill::posix::utf8::ToWide(text);
}

// Puts the key pair into a new container and fills the key-provider property's parts. With
// PKCS12_NO_PERSIST_KEY the container lives in this process's memory until the caller places the
// key; otherwise it is stored, made together with its key in one transaction, so an import cut
// short leaves no container behind.
bool ImportKey(EVP_PKEY* key, DWORD flags, std::wstring* container, const WCHAR** provider,
               DWORD* keySpec) {
    bool sm2 = quill::posix::IsSm2Key(key);
    *provider = sm2 ? kSm2Provider : MS_ENHANCED_PROV_W;
    *keySpec = sm2 ? AT_SIGNATURE : AT_KEYEXCHANGE;
    *container = NewContainerName();
    std::vector<BYTE> blob;
    if (container->empty() || !quill::posix::PrivateKeyBlob(key, *keySpec, &blob))
        return false;
    const bool persist = (flags & PKCS12_NO_PERSIST_KEY) == 0;
    const ContainerScope scope{utf8::FromWide(*provider), false};
    const std::string name = utf8::FromWide(container->c_str());
    if (!persist) {
        sqlite3_int64 id = 0;
        DWORD made = CreateVolatileContainer(scope, name, &id);
        if (made != ERROR_SUCCESS) {
            OPENSSL_cleanse(blob.data(), blob.size());
            SetLastError(made);
            return false;
        }
    }
    auto place = [&]() -> bool {
        HCRYPTPROV prov = 0;
        if (!CryptAcquireContextW(&prov, container->c_str(), *provider, PROV_RSA_FULL,
                                  persist ? CRYPT_NEWKEYSET : 0))
            return false;
        HCRYPTKEY handle = 0;
        bool ok =
            CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0,
                           flags & (CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED), &handle) != FALSE;
        DWORD error = GetLastError();
        if (handle != 0)
            CryptDestroyKey(handle);
        CryptReleaseContext(prov, 0);
        SetLastError(error);
        return ok;
    };
    bool ok = persist ? InTransaction([&](sqlite3*) { return place(); }) : place();
    DWORD error = GetLastError();
    OPENSSL_cleanse(blob.data(), blob.size());
    if (!ok && !persist) {
        sqlite3_int64 gone = 0;
        DeleteContainer(scope, name, &gone);
    }
    SetLastError(error);
    return ok;
}

// Older PKCS#12 files (Windows' own exports among them) encrypt with RC2 or RC4, which OpenSSL 3
// keeps in its legacy provider. It is loaded, beside the default one, only when such a file comes.
struct LegacyProviders {
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ~LegacyProviders() {
        if (legacy != nullptr)
            OSSL_PROVIDER_unload(legacy);
        if (standard != nullptr)
            OSSL_PROVIDER_unload(standard);
    }
};

bool LoadLegacyAlgorithms() {
    static LegacyProviders providers;
    return providers.standard != nullptr && providers.legacy != nullptr;
}

bool AddCert(HCERTSTORE store, X509* cert, PCCERT_CONTEXT* added) {
    unsigned char* der = nullptr;
    int size = i2d_X509(cert, &der);
    if (size <= 0) {
        SetLastError(static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
        return false;
    }
    BOOL ok = CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, der, static_cast<DWORD>(size), CERT_STORE_ADD_ALWAYS, added);
    OPENSSL_free(der);
    return ok != FALSE;
}

}  // namespace

extern "C" BOOL WINAPI PFXIsPFXBlob(CRYPT_DATA_BLOB* pPFX) {
    const Call call = Called(__func__, pPFX);
    return Guard(Channel::kMsg, call, FALSE, [&]() -> BOOL {
        if (pPFX == nullptr || pPFX->pbData == nullptr)
            return FALSE;
        const unsigned char* p = pPFX->pbData;
        std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12(nullptr, &p, pPFX->cbData));
        return p12 != nullptr ? TRUE : FALSE;
    });
}

extern "C" HCERTSTORE WINAPI PFXImportCertStore(CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword,
                                                DWORD dwFlags) {
    const Call call = Called(__func__, pPFX, szPassword, dwFlags);
    return Guard(Channel::kMsg, call, nullptr, [&]() -> HCERTSTORE {
        if (pPFX == nullptr || pPFX->pbData == nullptr)
            return FailWith(static_cast<DWORD>(E_INVALIDARG), nullptr);
        const unsigned char* p = pPFX->pbData;
        std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12(nullptr, &p, pPFX->cbData));
        if (p12 == nullptr)
            return FailWith(static_cast<DWORD>(CRYPT_E_BAD_ENCODE), nullptr);
        // The password is a wide string; PKCS#12 works on its UTF-8 form. An empty password may
        // also have been written as no password at all, as Windows tries both.
        std::string password = quill::posix::utf8::FromWide(szPassword);
        const char* pass = password.c_str();
        if (PKCS12_mac_present(p12.get())) {
            if (!PKCS12_verify_mac(p12.get(), pass, static_cast<int>(password.size()))) {
                if (!password.empty() || !PKCS12_verify_mac(p12.get(), nullptr, 0)) {
                    OPENSSL_cleanse(&password[0], password.size());
                    return FailWith(ERROR_INVALID_PASSWORD, nullptr);
                }
                pass = nullptr;
            }
        }
        EVP_PKEY* rawKey = nullptr;
        X509* rawCert = nullptr;
        STACK_OF(X509)* rawCa = nullptr;
        int parsed = PKCS12_parse(p12.get(), pass, &rawKey, &rawCert, &rawCa);
        bool macChecked = PKCS12_mac_present(p12.get()) != 0;
        if (!parsed && macChecked && LoadLegacyAlgorithms())
            parsed = PKCS12_parse(p12.get(), pass, &rawKey, &rawCert, &rawCa);
        OPENSSL_cleanse(&password[0], password.size());
        std::unique_ptr<EVP_PKEY, KeyFree> key(rawKey);
        std::unique_ptr<X509, X509Free> cert(rawCert);
        std::unique_ptr<STACK_OF(X509), StackFree> ca(rawCa);
        if (!parsed) {
            // With the password proven by the MAC, what is left is an algorithm OpenSSL lacks.
            return FailWith(
                macChecked ? static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO) : ERROR_INVALID_PASSWORD,
                nullptr);
        }

        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        if (store == nullptr)
            return nullptr;
        bool ok = true;
        if (cert != nullptr) {
            PCCERT_CONTEXT added = nullptr;
            ok = AddCert(store, cert.get(), &added);
            if (ok && key != nullptr) {
                std::wstring container;
                const WCHAR* provider = nullptr;
                DWORD keySpec = 0;
                ok = ImportKey(key.get(), dwFlags, &container, &provider, &keySpec);
                if (ok) {
                    CRYPT_KEY_PROV_INFO info = {};
                    info.pwszContainerName = &container[0];
                    info.pwszProvName = const_cast<LPWSTR>(provider);
                    info.dwProvType = PROV_RSA_FULL;
                    info.dwKeySpec = keySpec;
                    ok = CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0,
                                                           &info) != FALSE;
                }
            }
            if (added != nullptr)
                CertFreeCertificateContext(added);
        }
        for (int i = 0; ok && ca != nullptr && i < sk_X509_num(ca.get()); ++i)
            ok = AddCert(store, sk_X509_value(ca.get(), i), nullptr);
        if (!ok) {
            DWORD error = GetLastError();
            CertCloseStore(store, 0);
            return FailWith(error, nullptr);
        }
        return store;
    });
}

// PKCS#12 import: certificates into a memory store, each key into a container of the provider
// for its key type, named by the certificate's CERT_KEY_PROV_INFO_PROP_ID; the password and the
// exportable flag as Windows treats them.
#include <string>
#include <vector>

#include "cert_fixtures.h"
#include "conformance.h"
#include "support/handles.h"

namespace {

using Bytes = std::vector<BYTE>;

// The blob only points at the caller's bytes, so they must outlive it. The cast is there because
// the struct's data pointer is not const.
CRYPT_DATA_BLOB Blob(const unsigned char* data, size_t size) {
    return {static_cast<DWORD>(size), const_cast<BYTE*>(data)};
}

// The imported store's certificate with a key, its key-provider property, and the container
// removed again at the end.
struct Imported {
    support::Store store;
    support::Cert cert;  // freed before the store closes
    // The property block: a CRYPT_KEY_PROV_INFO followed by the strings its pointers refer to, all
    // in this one buffer. It stays empty when no certificate has a key, and the destructor then
    // has nothing to delete.
    Bytes info;
    int certificates = 0;

    Imported(const unsigned char* pfx, size_t size, DWORD flags) {
        CRYPT_DATA_BLOB blob = Blob(pfx, size);
        store.reset(PFXImportCertStore(&blob, L"quill", flags));
        // Each call frees the context passed in, so the loop must not free c itself. A failed
        // import leaves store null: the body never runs and certificates stays 0.
        for (PCCERT_CONTEXT c = nullptr;
             store && (c = CertEnumCertificatesInStore(store.get(), c)) != nullptr;) {
            ++certificates;
            DWORD n = 0;
            // The null buffer asks for the size alone. A certificate without a key fails here, so
            // it is counted but not kept.
            if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n))
                continue;
            info.resize(n);
            CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &n);
            // Takes a reference of its own, because the next enumeration call frees c.
            cert.reset(CertDuplicateCertificateContext(c));
        }
    }
    // Also runs when an ASSERT leaves the test early. info is still alive here, since members are
    // destroyed after this body. CRYPT_DELETEKEYSET yields no usable handle, so there is nothing
    // to release.
    ~Imported() {
        if (!info.empty()) {
            HCRYPTPROV gone = 0;
            CryptAcquireContextW(&gone, prov()->pwszContainerName, prov()->pwszProvName,
                                 PROV_RSA_FULL, CRYPT_DELETEKEYSET);
        }
    }
    // Only valid once info is filled, which is why the tests assert that cert is set before they
    // call it.
    const CRYPT_KEY_PROV_INFO* prov() const {
        return reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data());
    }
    // Whether the key can be read back as a PRIVATEKEYBLOB.
    bool Exportable() const {
        support::Prov h;
        if (!CryptAcquireContextW(h.out(), prov()->pwszContainerName, prov()->pwszProvName,
                                  PROV_RSA_FULL, 0))
            return false;
        // Declared after h, so the key is destroyed before its provider is released.
        support::Key key;
        DWORD size = 0;
        DWORD spec = prov()->dwKeySpec == AT_SIGNATURE ? AT_SIGNATURE : AT_KEYEXCHANGE;
        // Asking for the size is enough: the provider refuses a key that is not exportable even
        // then, and no private bytes reach the test.
        return CryptGetUserKey(h.get(), spec, key.out()) &&
               CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size) && size > 0;
    }
};

TEST(Pfx, RecognisesPkcs12) {
    CRYPT_DATA_BLOB pfx = Blob(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
    CRYPT_DATA_BLOB cert = Blob(fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der);
    EXPECT_TRUE(PFXIsPFXBlob(&pfx));
    EXPECT_FALSE(PFXIsPFXBlob(&cert));
    // A certificate is well-formed DER too, so this shows that the import rejects the wrong
    // structure and not just garbage.
    EXPECT_EQ(PFXImportCertStore(&cert, L"quill", 0), nullptr);
}

TEST(Pfx, RsaKeyGoesToTheEnhancedProvider) {
    Imported rsa(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12, CRYPT_EXPORTABLE);
    ASSERT_NE(rsa.store.get(), nullptr) << std::hex << static_cast<unsigned>(GetLastError());
    EXPECT_EQ(rsa.certificates, 1);
    ASSERT_NE(rsa.cert.get(), nullptr) << "the certificate carries its key";
    EXPECT_EQ(std::wstring(rsa.prov()->pwszProvName), MS_ENHANCED_PROV_W);
    EXPECT_NE(std::wstring(rsa.prov()->pwszContainerName), L"");
    EXPECT_EQ(rsa.prov()->dwProvType, static_cast<DWORD>(PROV_RSA_FULL));
    EXPECT_TRUE(rsa.Exportable());
}

TEST(Pfx, ReadsTheOlderRc2Form) {
    Imported rsa(fixtures::k_rsa_leaf_legacy_p12, sizeof fixtures::k_rsa_leaf_legacy_p12, 0);
    // cert is null both when the import fails and when it yields no key, so this one check covers
    // both.
    ASSERT_NE(rsa.cert.get(), nullptr) << std::hex << static_cast<unsigned>(GetLastError());
    EXPECT_EQ(std::wstring(rsa.prov()->pwszProvName), MS_ENHANCED_PROV_W);
}

TEST(Pfx, KeysAreNotExportableUnlessAsked) {
    // The same file as in the enhanced provider test with only the flag changed, so the different
    // answer comes from the flag.
    Imported rsa(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12, 0);
    ASSERT_NE(rsa.cert.get(), nullptr);
    EXPECT_FALSE(rsa.Exportable());
}

TEST(Pfx, Sm2KeyGoesToTheSm2Provider) {
    SKIP_ON_WINE("Wine has no SM2 provider");
    Imported sm2(fixtures::k_sm2_leaf_p12, sizeof fixtures::k_sm2_leaf_p12, 0);
    ASSERT_NE(sm2.cert.get(), nullptr) << std::hex << static_cast<unsigned>(GetLastError());
    EXPECT_EQ(std::wstring(sm2.prov()->pwszProvName),
              L"Quillmark SM2 Cryptographic Service Provider");
    EXPECT_EQ(sm2.prov()->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
    // key and h are destroyed before sm2, so both handles are closed when its destructor deletes
    // the container.
    support::Prov h;
    ASSERT_TRUE(CryptAcquireContextW(h.out(), sm2.prov()->pwszContainerName,
                                     sm2.prov()->pwszProvName, PROV_RSA_FULL, 0));
    support::Key key;
    EXPECT_TRUE(CryptGetUserKey(h.get(), AT_SIGNATURE, key.out()));
}

TEST(Pfx, WrongPasswordIsErrorInvalidPassword) {
    CRYPT_DATA_BLOB pfx = Blob(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
    // One letter off, empty and null. The cast gives the list a single element type, which a bare
    // nullptr would prevent.
    for (const WCHAR* password : {L"quilt", L"", static_cast<const WCHAR*>(nullptr)}) {
        // Cleared so that an error left by an earlier call cannot satisfy the check below.
        SetLastError(0);
        EXPECT_EQ(PFXImportCertStore(&pfx, password, CRYPT_EXPORTABLE), nullptr);
        if (!conformance::UnderWine()) {  // Wine 8 leaves the last error at 0
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PASSWORD));
        }
    }
}

}  // namespace

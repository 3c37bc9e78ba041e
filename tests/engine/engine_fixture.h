// Shared by the engine tests: the certificates of make_fixtures.sh, result texts, a fixture that
// puts certificates (with their keys, from PKCS#12 files) into the user's system stores and takes
// them out again, and a check of signatures that does not go through the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "conformance.h"
#include "engine/algorithms.h"
#include "engine/crypto_handles.h"
#include "operations/error_report.h"
#include "util/encodings.h"
#include "util/win32.h"

#ifndef _WIN32
#include <openssl/evp.h>
#include <openssl/pem.h>
#endif

namespace enginetest {

const WCHAR kRsaProvider[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
const WCHAR kSm2Provider[] = L"Quillmark SM2 Cryptographic Service Provider";

// A path of the fixture folder as the program under test opens it (drive Z: under Wine).
inline std::string NativePath(const std::string& unixPath) {
    if (conformance::OnPosixLayer())
        return unixPath;
    std::string path = "Z:" + unixPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

inline std::string FixturePath(const std::string& file) {
    return NativePath(std::string(QUILL_ENGINE_FIXTURES) + "/" + file);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Fixture(const std::string& file) {
    return ReadFile(FixturePath(file));
}

// The serial number text of a fixture certificate, as openssl printed it.
inline std::string Serial(const std::string& name) {
    std::string s = Fixture(name + ".serial");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Takes over a result text of the C runtime heap.
inline std::string Take(char* text) {
    if (text == nullptr)
        return "(null)";
    std::string s(text);
    std::free(text);
    return s;
}

inline std::string LastError() {
    return Take(GetLastErrorText());
}

inline bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A text result compared with the Part's exact report: "context, message" and, for reports with
// the system error, what follows.
#define EXPECT_REPORT(expected)                                                      \
    do {                                                                             \
        const std::string quill_report = enginetest::LastError();                    \
        EXPECT_TRUE(enginetest::StartsWith(quill_report, expected)) << quill_report; \
    } while (0)

inline std::vector<BYTE> HexBytes(const std::string& hex) {
    std::vector<BYTE> bytes(hex.size() / 2 + 1);
    const int n = hex2Byte(hex.c_str(), bytes.data());
    bytes.resize(n > 0 ? size_t(n) : 0);
    return bytes;
}

// Puts fixture certificates into the user's system stores, and removes them and their key
// containers again after each test.
class CStoreFixture : public ::testing::Test {
  protected:
    void TearDown() override {
        for (Added& a : m_added) {
            CStoreHandle store(CertOpenSystemStoreW(0, a.store.c_str()));
            if (!store)
                continue;
            PCCERT_CONTEXT found = CertFindCertificateInStore(
                store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, a.cert.get(), nullptr);
            if (found != nullptr)
                CertDeleteCertificateFromStore(found);
        }
        for (const Container& c : m_containers) {
            HCRYPTPROV gone = 0;
            CryptAcquireContextW(&gone, c.name.c_str(), c.provider.c_str(), PROV_RSA_FULL,
                                 CRYPT_DELETEKEYSET);
        }
        m_added.clear();
        m_containers.clear();
    }

    // Adds the certificate NAME.der without a key to store.
    void AddCert(const WCHAR* store, const std::string& name) {
        const std::string der = Fixture(name + ".der");
        ASSERT_FALSE(der.empty()) << FixturePath(name + ".der");
        CCertContext cert(CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size())));
        ASSERT_TRUE(cert);
        AddContext(store, cert.get());
    }

    // Imports NAME.p12 (its key goes into a new container) and adds its certificate, with the
    // key-provider property, to store. Returns the certificate as it is in the store.
    CCertContext ImportPfx(const WCHAR* store, const std::string& name) {
        std::string pfx = Fixture(name + ".p12");
        EXPECT_FALSE(pfx.empty()) << FixturePath(name + ".p12");
        CRYPT_DATA_BLOB blob = {DWORD(pfx.size()), reinterpret_cast<BYTE*>(&pfx[0])};
        CStoreHandle memory(PFXImportCertStore(&blob, L"quill-test", CRYPT_EXPORTABLE));
        EXPECT_TRUE(memory) << "PFXImportCertStore: " << std::hex
                            << static_cast<unsigned>(GetLastError());
        if (!memory)
            return CCertContext();
        PCCERT_CONTEXT cert = nullptr;
        while ((cert = CertEnumCertificatesInStore(memory.get(), cert)) != nullptr) {
            DWORD size = 0;
            if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                                   &size))
                continue;
            std::vector<BYTE> info(size);
            CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size);
            auto* prov = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(info.data());
            m_containers.push_back({prov->pwszContainerName, prov->pwszProvName});
            CCertContext added = AddContext(store, cert);
            CertFreeCertificateContext(cert);
            return added;
        }
        ADD_FAILURE() << name << ".p12 gave no certificate with a key";
        return CCertContext();
    }

    // Replaces the key-provider property of a certificate in a store.
    static void SetKeyProvInfo(PCCERT_CONTEXT cert, const WCHAR* container, const WCHAR* provider,
                               DWORD keySpec) {
        CRYPT_KEY_PROV_INFO info = {};
        info.pwszContainerName = const_cast<LPWSTR>(container);
        info.pwszProvName = const_cast<LPWSTR>(provider);
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = keySpec;
        ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }

    // The container and provider of a certificate's key.
    static std::wstring KeyContainer(PCCERT_CONTEXT cert, std::wstring* provider = nullptr) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
            return L"";
        std::vector<BYTE> info(size);
        CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size);
        auto* prov = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(info.data());
        if (provider != nullptr)
            *provider = prov->pwszProvName;
        return prov->pwszContainerName;
    }

  private:
    CCertContext AddContext(const WCHAR* store, PCCERT_CONTEXT cert) {
        CStoreHandle handle(CertOpenSystemStoreW(0, store));
        EXPECT_TRUE(handle);
        PCCERT_CONTEXT added = nullptr;
        EXPECT_TRUE(CertAddCertificateContextToStore(handle.get(), cert,
                                                     CERT_STORE_ADD_REPLACE_EXISTING, &added))
            << std::hex << static_cast<unsigned>(GetLastError());
        m_added.push_back({store, CCertContext(CertDuplicateCertificateContext(cert))});
        return CCertContext(added);
    }

    struct Added {
        std::wstring store;
        CCertContext cert;
    };
    struct Container {
        std::wstring name;
        std::wstring provider;
    };
    std::vector<Added> m_added;
    std::vector<Container> m_containers;
};

// Checks a signature text (most significant byte first; DER r,s for SM2) over data with the
// fixture certificate's public key, without the code under test: OpenSSL on Linux, the system's
// CryptoAPI (Wine's) on Windows.
inline bool VerifiedIndependently(const std::string& certName, ALG_ID algid,
                                  const std::string& data, const std::string& signatureHex) {
    std::vector<BYTE> signature = HexBytes(signatureHex);
    if (signature.empty())
        return false;
#ifdef _WIN32
    const std::string der = Fixture(certName + ".der");
    CCertContext cert(CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size())));
    if (!cert)
        return false;
    CProvHandle prov;
    if (!CryptAcquireContextW(prov.put(), nullptr, kRsaProvider, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT))
        return false;
    CKeyHandle key;
    if (!CryptImportPublicKeyInfo(prov.get(), X509_ASN_ENCODING,
                                  &cert.get()->pCertInfo->SubjectPublicKeyInfo, key.put()))
        return false;
    CHashHandle hash;
    if (!CryptCreateHash(prov.get(), algid, 0, 0, hash.put()))
        return false;
    if (!CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()),
                       0))
        return false;
    reverseBytesString(signature.data(), int(signature.size()));
    return CryptVerifySignatureW(hash.get(), signature.data(), DWORD(signature.size()), key.get(),
                                 nullptr, 0) != FALSE;
#else
    const std::string pem = Fixture(certName + ".pub.pem");
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr)
        return false;
    const EVP_MD* md = algid == CALG_MD5       ? EVP_md5()
                       : algid == CALG_SHA1    ? EVP_sha1()
                       : algid == CALG_SHA_256 ? EVP_sha256()
                                               : EVP_sm3();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx != nullptr && pctx != nullptr;
    if (ok && algid == CALG_SM3)
        ok = EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) > 0;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
        ok =
            EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(key);
    return ok;
#endif
}

}  // namespace enginetest

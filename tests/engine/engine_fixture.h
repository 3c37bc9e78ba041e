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
#include "report/error_report.h"
#include "util/encodings.h"
#include "util/win32.h"

#define QUILL_WIDEN2(x) L##x
#define QUILL_WIDEN(x) QUILL_WIDEN2(x)
#define QUILL_WIDE_SET QUILL_WIDEN(QUILL_FIXTURE_SET)

#include "openssl_verify.h"
#include "support/key_prov.h"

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

// The fixtures of this program's own set (see make_fixtures.sh).
inline std::string FixturePath(const std::string& file) {
    return NativePath(std::string(QUILL_ENGINE_FIXTURES) + "/" QUILL_FIXTURE_SET "_" + file);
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

// A certificate context of a fixture certificate, outside any store.
inline CCertContext FixtureCert(const std::string& name) {
    const std::string der = Fixture(name + ".der");
    return CCertContext(CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size())));
}

// The key-provider property of a certificate: its container, and its provider into provider.
using support::KeyContainerOf;

inline bool SetKeyProvInfoOf(PCCERT_CONTEXT cert, const WCHAR* container, const WCHAR* provider,
                             DWORD keySpec) {
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<LPWSTR>(container);
    info.pwszProvName = const_cast<LPWSTR>(provider);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = keySpec;
    return CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != FALSE;
}

// Puts fixture certificates into the user's system stores, and removes them and their key
// containers again after each test. No context of a system store is held between calls: Wine
// writes a system store out only when its last reference goes, and only then do other opens of
// the store (the code under test) see the change.
class CStoreFixture : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const Added& a : m_added)
            Remove(a.store.c_str(), a.name);
        for (const Container& c : m_containers) {
            HCRYPTPROV gone = 0;
            CryptAcquireContextW(&gone, c.name.c_str(), c.provider.c_str(), PROV_RSA_FULL,
                                 CRYPT_DELETEKEYSET);
        }
        m_added.clear();
        m_containers.clear();
    }

    // Takes the certificate NAME out of store.
    static void Remove(const WCHAR* store, const std::string& name) {
        CStoreHandle handle(OpenForRemoval(store));
        CCertContext cert = FixtureCert(name);
        if (!handle || !cert)
            return;
        PCCERT_CONTEXT found = CertFindCertificateInStore(handle.get(), X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, cert.get(), nullptr);
        if (found != nullptr)
            CertDeleteCertificateFromStore(found);
    }

    // Adds the certificate NAME.der without a key to store.
    void AddCert(const WCHAR* store, const std::string& name) {
        CCertContext cert = FixtureCert(name);
        ASSERT_TRUE(cert) << FixturePath(name + ".der");
        AddContext(store, name, cert.get());
    }

    // Imports NAME.p12 (its key goes into a new container) and adds its certificate, with the
    // key-provider property, to store.
    void ImportPfx(const WCHAR* store, const std::string& name) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            CCertContext cert = ImportedCert(name);
            if (!cert)
                return;
            if (conformance::UnderWine() && !MoveKeyToOwnContainer(cert.get(), name))
                continue;
            std::wstring provider;
            const std::wstring container = KeyContainerOf(cert.get(), &provider);
            m_containers.push_back({container, provider});
            AddContext(store, name, cert.get());
            return;
        }
        ADD_FAILURE() << name << ".p12: its key did not stay in its container";
    }

    // Runs f on the certificate NAME as it is in store, then lets the store write it out.
    template <typename F>
    static void InStore(const WCHAR* store, const std::string& name, F&& f) {
        CStoreHandle handle(CertOpenSystemStoreW(0, store));
        CCertContext cert = FixtureCert(name);
        ASSERT_TRUE(handle && cert);
        CCertContext found(CertFindCertificateInStore(handle.get(), X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, cert.get(), nullptr));
        ASSERT_TRUE(found) << name << " is not in its store";
        f(found.get());
    }

    // Replaces the key-provider property of the certificate NAME in store. (Wine keeps a property
    // set on a context of its system store to the context; a new copy reaches the store.)
    void SetKeyProvInfo(const WCHAR* store, const std::string& name, const WCHAR* container,
                        const WCHAR* provider, DWORD keySpec) {
        CCertContext cert = FixtureCert(name);
        ASSERT_TRUE(cert && SetKeyProvInfoOf(cert.get(), container, provider, keySpec));
        Remove(store, name);
        AddContext(store, name, cert.get());
    }

    // The container and provider of the key of the certificate NAME in store.
    static std::wstring KeyContainer(const WCHAR* store, const std::string& name,
                                     std::wstring* provider) {
        std::wstring container;
        InStore(store, name,
                [&](PCCERT_CONTEXT cert) { container = KeyContainerOf(cert, provider); });
        return container;
    }

  private:
    // Wine removes a certificate for good only through the registry part of a system store.
    static HCERTSTORE OpenForRemoval(const WCHAR* store) {
#ifdef _WIN32
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                             CERT_SYSTEM_STORE_CURRENT_USER, store);
#else
        return CertOpenSystemStoreW(0, store);
#endif
    }

    // The certificate of NAME.p12 that has a key, from a memory store.
    static CCertContext ImportedCert(const std::string& name) {
        std::string pfx = Fixture(name + ".p12");
        EXPECT_FALSE(pfx.empty()) << FixturePath(name + ".p12");
        CRYPT_DATA_BLOB blob = {DWORD(pfx.size()), reinterpret_cast<BYTE*>(&pfx[0])};
        CStoreHandle memory(PFXImportCertStore(&blob, L"quill-test", CRYPT_EXPORTABLE));
        EXPECT_TRUE(memory) << "PFXImportCertStore: " << std::hex
                            << static_cast<unsigned>(GetLastError());
        PCCERT_CONTEXT cert = nullptr;
        while (memory && (cert = CertEnumCertificatesInStore(memory.get(), cert)) != nullptr) {
            if (!KeyContainerOf(cert).empty())
                return CCertContext(CertDuplicateCertificateContext(cert));
        }
        ADD_FAILURE() << name << ".p12 gave no certificate with a key";
        return CCertContext();
    }

    // Wine puts every imported key into the user's default container, where the next import (of
    // any program sharing the prefix) replaces it: the key moves to a container of this program's
    // own, and is checked against the certificate.
    static bool MoveKeyToOwnContainer(PCCERT_CONTEXT cert, const std::string& name) {
#ifndef _WIN32
        (void)cert;
        (void)name;
        return true;
#else
        std::wstring provider;
        const std::wstring imported = KeyContainerOf(cert, &provider);
        CProvHandle from;
        if (!CryptAcquireContextW(from.put(), imported.c_str(), provider.c_str(), PROV_RSA_FULL, 0))
            return false;
        CKeyHandle key;
        if (!CryptGetUserKey(from.get(), AT_KEYEXCHANGE, key.put()))
            return false;
        DWORD size = 0;
        if (!CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size))
            return false;
        std::vector<BYTE> blob(size);
        if (!CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, blob.data(), &size))
            return false;

        const std::wstring own = L"quill-engine-" + std::wstring(name.begin(), name.end()) +
                                 L"-" QUILL_WIDE_SET L"-" + std::to_wstring(GetCurrentProcessId());
        HCRYPTPROV gone = 0;
        CryptAcquireContextW(&gone, own.c_str(), provider.c_str(), PROV_RSA_FULL,
                             CRYPT_DELETEKEYSET);
        CProvHandle to;
        if (!CryptAcquireContextW(to.put(), own.c_str(), provider.c_str(), PROV_RSA_FULL,
                                  CRYPT_NEWKEYSET))
            return false;
        CKeyHandle copy;
        if (!CryptImportKey(to.get(), blob.data(), size, 0, 0, copy.put()))
            return false;
        // The key must be the certificate's: another import may have replaced it meanwhile.
        DWORD infoSize = 0;
        CryptExportPublicKeyInfo(to.get(), AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &infoSize);
        std::vector<BYTE> info(infoSize);
        if (!CryptExportPublicKeyInfo(to.get(), AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                      reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data()),
                                      &infoSize) ||
            !CertComparePublicKeyInfo(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo,
                                      reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data()))) {
            to.reset();
            CryptAcquireContextW(&gone, own.c_str(), provider.c_str(), PROV_RSA_FULL,
                                 CRYPT_DELETEKEYSET);
            return false;
        }
        return SetKeyProvInfoOf(cert, own.c_str(), provider.c_str(), AT_KEYEXCHANGE);
#endif
    }

    void AddContext(const WCHAR* store, const std::string& name, PCCERT_CONTEXT cert) {
        m_added.push_back({store, name});
        CStoreHandle handle(CertOpenSystemStoreW(0, store));
        ASSERT_TRUE(handle);
        EXPECT_TRUE(CertAddCertificateContextToStore(handle.get(), cert,
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            << std::hex << static_cast<unsigned>(GetLastError());
    }

    struct Added {
        std::wstring store;
        std::string name;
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
    const CHashAlgorithm* algorithm = FindHashAlgorithm(algid);
    return algorithm != nullptr &&
           OpenSslVerified(Fixture(certName + ".pub.pem"), algorithm->name, data, signature);
#endif
}

}  // namespace enginetest

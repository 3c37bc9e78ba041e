// The helpers the certificate and PFX code of the POSIX layer takes from the providers
// (crypt_internal.h), checked against OpenSSL: keys moved in as PRIVATEKEYBLOB sign as the
// original keys, and public keys come back out as OpenSSL encodes them.
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypt_internal.h"
#include "platform/prov_support.h"
#include "support/sm2.h"

using namespace prov;

namespace {

using quill::posix::PrivateKeyBlob;

struct Case {
    const char* what;
    const WCHAR* provider;
    DWORD keySpec;
    ALG_ID hashAlg;
};

EVP_PKEY* MakeKey(bool sm2) {
    if (!sm2)
        return EVP_RSA_gen(1024);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1)
        EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// Verifies a CryptoAPI-order signature over `data` with OpenSSL and the original key.
bool OpensslVerifies(EVP_PKEY* key, bool sm2, const std::string& data, const Bytes& signature) {
    Bytes der;
    if (sm2) {
        if (!quill::posix::Sm2RawToDer(signature.data(), static_cast<DWORD>(signature.size()),
                                       &der))
            return false;
    } else {
        der.assign(signature.rbegin(), signature.rend());
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    if (sm2) {
        pctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_CTX_set1_id(pctx, support::kSm2DefaultId, 16);
        EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    }
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, sm2 ? EVP_sm3() : EVP_sha1(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, der.data(), der.size(),
                               reinterpret_cast<const BYTE*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

Bytes OpensslSpki(EVP_PKEY* key) {
    int size = i2d_PUBKEY(key, nullptr);
    Bytes der(static_cast<size_t>(size > 0 ? size : 0));
    BYTE* p = der.data();
    i2d_PUBKEY(key, &p);
    return der;
}

TEST(ProvInternal, KeysMovedInByPrivateKeyBlob) {
    const Case cases[] = {
        {"RSA signature key", kEnhanced, AT_SIGNATURE, CALG_SHA1},
        {"RSA exchange key", kEnhanced, AT_KEYEXCHANGE, CALG_SHA1},
        {"SM2 signature key", kSm2Provider, AT_SIGNATURE, kSm3},
        {"SM2 exchange key", kSm2Provider, AT_KEYEXCHANGE, kSm3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool sm2 = c.provider == kSm2Provider;
        EVP_PKEY* key = MakeKey(sm2);
        ASSERT_NE(key, nullptr);
        Bytes blob;
        ASSERT_TRUE(PrivateKeyBlob(key, c.keySpec, &blob));

        const std::wstring name = ContainerName("internal", c.what);
        {
            Prov prov;
            ASSERT_TRUE(FreshContainer(&prov, name, c.provider));
            Key imported;
            ASSERT_TRUE(CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0,
                                       CRYPT_EXPORTABLE, imported.out()));
        }
        Prov prov;
        ASSERT_TRUE(CryptAcquireContextW(prov.out(), name.c_str(), c.provider, PROV_RSA_FULL, 0));
        Key stored;
        ASSERT_TRUE(CryptGetUserKey(prov.get(), c.keySpec, stored.out()));

        // The key behind the handle is the original key.
        EVP_PKEY* behind = quill::posix::PublicKeyOfHandle(stored.get());
        ASSERT_NE(behind, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(behind, key), 1);
        EVP_PKEY_free(behind);
        // What it signs, OpenSSL verifies with the original key.
        Bytes signature = Sign(prov.get(), c.hashAlg, c.keySpec, "moved by blob");
        ASSERT_FALSE(signature.empty());
        EXPECT_TRUE(OpensslVerifies(key, sm2, "moved by blob", signature));
        // Exported again, the blob is the same key pair.
        EXPECT_EQ(ExportBlob(stored.get(), PRIVATEKEYBLOB), blob);

        // Its CERT_PUBLIC_KEY_INFO encodes as OpenSSL encodes the key, and decodes back to it.
        DWORD size = 0;
        ASSERT_TRUE(
            CryptExportPublicKeyInfo(prov.get(), c.keySpec, X509_ASN_ENCODING, nullptr, &size));
        Bytes buffer(size);
        auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buffer.data());
        ASSERT_TRUE(
            CryptExportPublicKeyInfo(prov.get(), c.keySpec, X509_ASN_ENCODING, info, &size));
        Bytes der;
        ASSERT_TRUE(quill::posix::EncodePublicKeyInfo(info, &der));
        EXPECT_EQ(der, OpensslSpki(key));
        EVP_PKEY* decoded = quill::posix::PublicKeyFromInfo(info);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(decoded, key), 1);
        EXPECT_EQ(quill::posix::IsSm2Key(decoded), sm2);
        EVP_PKEY_free(decoded);

        EVP_PKEY_free(key);
        prov.reset();
        DeleteContainer(name, c.provider);
    }
}

TEST(ProvInternal, Sm2SignatureForms) {
    // r with its top bit set needs a leading zero in DER; s starting with a zero byte is shorter.
    Bytes raw(64, 0x11);
    raw[31] = 0x9A;  // most significant byte of r
    raw[63] = 0x00;  // most significant byte of s
    Bytes der;
    ASSERT_TRUE(quill::posix::Sm2RawToDer(raw.data(), 64, &der));
    ASSERT_GE(der.size(), 6u);
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[2], 0x02);
    EXPECT_EQ(der[3], 0x21);
    EXPECT_EQ(der[4], 0x00);
    EXPECT_EQ(der[5], 0x9A);
    Bytes back;
    ASSERT_TRUE(quill::posix::Sm2DerToRaw(der.data(), static_cast<DWORD>(der.size()), &back));
    EXPECT_EQ(back, raw);

    EXPECT_FALSE(quill::posix::Sm2RawToDer(raw.data(), 63, &der));
    const BYTE junk[] = {0x30, 0x03, 0x02, 0x01};
    EXPECT_FALSE(quill::posix::Sm2DerToRaw(junk, sizeof junk, &back));
}

TEST(ProvInternal, UnknownPublicKeyAlgorithm) {
    BYTE key[] = {1, 2, 3};
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = const_cast<LPSTR>("1.3.101.112");  // Ed25519
    info.PublicKey = {sizeof key, key, 0};
    EXPECT_EQ(quill::posix::PublicKeyFromInfo(&info), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
    info.Algorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RSA);
    EXPECT_EQ(quill::posix::PublicKeyFromInfo(&info), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
}

// Public keys built from a SubjectPublicKeyInfo's numbers are the keys OpenSSL decodes; what is
// not a well-formed key of either algorithm is refused.
TEST(ProvInternal, PublicKeysFromTheirNumbers) {
    for (bool sm2 : {false, true}) {
        SCOPED_TRACE(sm2 ? "SM2" : "RSA");
        EVP_PKEY* original = MakeKey(sm2);
        ASSERT_NE(original, nullptr);
        unsigned char* der = nullptr;
        int size = i2d_PUBKEY(original, &der);
        ASSERT_GT(size, 0);
        Bytes spki(der, der + size);
        OPENSSL_free(der);
        for (int round = 0; round < 2; ++round) {  // made, then found again
            EVP_PKEY* built = quill::posix::PublicKeyFromSpki(spki.data(), spki.size());
            ASSERT_NE(built, nullptr);
            EXPECT_EQ(EVP_PKEY_eq(built, original), 1);
            EXPECT_EQ(quill::posix::IsSm2Key(built), sm2);
            EVP_PKEY_free(built);
        }
        // Cut short, with a byte after it, with unused bits in the key's BIT STRING.
        Bytes longer = spki;
        longer.push_back(0);
        Bytes unusedBits = spki;
        // The key's bytes end the encoding; the unused-bits count comes just before them.
        const int keySize = i2d_PublicKey(original, nullptr);
        ASSERT_GT(keySize, 0);
        const size_t bits = spki.size() - size_t(keySize) - 1;
        ASSERT_EQ(spki[bits], 0);
        unusedBits[bits] = 1;
        for (const Bytes& bad : {Bytes(spki.begin(), spki.end() - 1), longer, unusedBits}) {
            EXPECT_EQ(quill::posix::PublicKeyFromSpki(bad.data(), bad.size()), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
        }
        EVP_PKEY_free(original);
    }
    // RSAPublicKeys whose numbers are not positive: a negative modulus, a zero exponent.
    const BYTE negative[] = {0x30, 0x08, 0x02, 0x02, 0x80, 0x01, 0x02, 0x02, 0x01, 0x01};
    const BYTE zero[] = {0x30, 0x07, 0x02, 0x02, 0x40, 0x01, 0x02, 0x01, 0x00};
    for (const auto& [key, keySize] :
         {std::pair<const BYTE*, size_t>{negative, sizeof negative}, {zero, sizeof zero}}) {
        CERT_PUBLIC_KEY_INFO info{};
        info.Algorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RSA);
        info.PublicKey = {static_cast<DWORD>(keySize), const_cast<BYTE*>(key), 0};
        EXPECT_EQ(quill::posix::PublicKeyFromInfo(&info), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
    }
}

}  // namespace

// The SM2 provider: key pairs by ALG_ID 0xBE00 and 0x3E00, its PUBLICKEYBLOB, SM3 hashes, 64-byte
// signatures, SM2 public keys as CERT_PUBLIC_KEY_INFO, private key blobs, certificates with keys.
// Wine has no SM2 provider, so every case here runs on the POSIX layer only.
#include <algorithm>
#include <cstring>

#include "prov_support.h"

using namespace prov;

namespace {

std::wstring Name(const char* name) {
    return ContainerName("sm2", name);
}

// SM2 parameters (GB/T 32918.5): the field prime and the order, most significant byte first.
const char kPrime[] = "fffffffeffffffffffffffffffffffffffffffff00000000ffffffffffffffff";

std::string HexMsbFirst(const BYTE* leastFirst, size_t size) {
    Bytes reversed(leastFirst, leastFirst + size);
    return Hex(Bytes(reversed.rbegin(), reversed.rend()));
}

class ProvSm2 : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_ON_WINE(kSm2Skip);
        name_ = Name("pair");
        ASSERT_TRUE(FreshContainer(&prov_, name_, kSm2Provider));
    }
    void TearDown() override {
        prov_.reset();
        if (!name_.empty())
            DeleteContainer(name_, kSm2Provider);
    }
    std::wstring name_;
    Prov prov_;
};

TEST_F(ProvSm2, KeyPairsBySlotAndThePublicKeyBlob) {
    struct Case {
        ALG_ID algId;
        DWORD spec;
    } cases[] = {{kSm2KeyExchange, AT_KEYEXCHANGE}, {kSm2Signature, AT_SIGNATURE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        Key made;
        ASSERT_TRUE(CryptGenKey(prov_.get(), c.algId, 0x01000001, made.out()));
        Key slot;
        ASSERT_TRUE(CryptGetUserKey(prov_.get(), c.spec, slot.out()));
        EXPECT_EQ(KeyDword(slot.get(), KP_ALGID), c.algId);
        EXPECT_EQ(KeyDword(slot.get(), KP_KEYLEN), 256u);

        Bytes blob = ExportBlob(slot.get(), PUBLICKEYBLOB);
        ASSERT_EQ(blob.size(), 8u + 4u + 64u + 64u);
        EXPECT_EQ(blob[0], PUBLICKEYBLOB);
        DWORD alg = 0, bits = 0;
        std::memcpy(&alg, blob.data() + 4, 4);
        std::memcpy(&bits, blob.data() + 8, 4);
        EXPECT_EQ(alg, c.algId);
        EXPECT_EQ(bits, 256u);
        // X and Y fill the first 32 bytes of their 64-byte fields; both lie below the prime.
        for (size_t i = 32; i < 64; ++i) {
            EXPECT_EQ(blob[12 + i], 0);
            EXPECT_EQ(blob[76 + i], 0);
        }
        EXPECT_LT(HexMsbFirst(blob.data() + 12, 32), kPrime);
        EXPECT_LT(HexMsbFirst(blob.data() + 76, 32), kPrime);
        EXPECT_EQ(ExportBlob(made.get(), PUBLICKEYBLOB), blob);
    }
    // Each slot keeps its own pair.
    Key a, b;
    ASSERT_TRUE(CryptGetUserKey(prov_.get(), AT_KEYEXCHANGE, a.out()));
    ASSERT_TRUE(CryptGetUserKey(prov_.get(), AT_SIGNATURE, b.out()));
    EXPECT_NE(ExportBlob(a.get(), PUBLICKEYBLOB), ExportBlob(b.get(), PUBLICKEYBLOB));
}

TEST_F(ProvSm2, RefusedGenerations) {
    Key key;
    EXPECT_EQ(FailureOf(CryptGenKey(prov_.get(), kSm2Signature, 0x02000001, key.out())),
              static_cast<DWORD>(NTE_BAD_DATA))
        << "512 bits";
    EXPECT_EQ(FailureOf(CryptGenKey(prov_.get(), CALG_RSA_SIGN, 0, key.out())),
              static_cast<DWORD>(NTE_BAD_ALGID));
}

TEST_F(ProvSm2, Sm3DigestAndSignatures) {
    Key pair;
    ASSERT_TRUE(CryptGenKey(prov_.get(), kSm2Signature, 0x01000001, pair.out()));

    // SM3("abc"), GB/T 32905 example 1.
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(prov_.get(), kSm3, 0, 0, hash.out()));
    ASSERT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>("abc"), 3, 0));
    DWORD size = 0;
    ASSERT_TRUE(CryptGetHashParam(hash.get(), HP_HASHSIZE, nullptr, &size, 0));
    DWORD hashSize = 0;
    ASSERT_TRUE(
        CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &size, 0));
    EXPECT_EQ(hashSize, 32u);
    EXPECT_EQ(Hex(HashValue(hash.get())),
              "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");

    Bytes sig = Sign(prov_.get(), kSm3, AT_SIGNATURE, "message digest");
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(Verify(prov_.get(), kSm3, pair.get(), "message digest", sig), 0u);
    EXPECT_EQ(Verify(prov_.get(), kSm3, pair.get(), "message digesT", sig),
              static_cast<DWORD>(NTE_BAD_SIGNATURE));
    Bytes tampered = sig;
    tampered[40] ^= 0x80;
    EXPECT_EQ(Verify(prov_.get(), kSm3, pair.get(), "message digest", tampered),
              static_cast<DWORD>(NTE_BAD_SIGNATURE));
    Bytes truncated(sig.begin(), sig.begin() + 63);
    EXPECT_EQ(Verify(prov_.get(), kSm3, pair.get(), "message digest", truncated),
              static_cast<DWORD>(NTE_BAD_SIGNATURE));
    // SM2 signatures are randomised: two differ, both verify.
    Bytes again = Sign(prov_.get(), kSm3, AT_SIGNATURE, "message digest");
    EXPECT_NE(again, sig);
    EXPECT_EQ(Verify(prov_.get(), kSm3, pair.get(), "message digest", again), 0u);

    // The other slot is empty until a pair is made there.
    EXPECT_TRUE(Sign(prov_.get(), kSm3, AT_KEYEXCHANGE, "x").empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    // SM2 signs SM3 hashes only.
    EXPECT_TRUE(Sign(prov_.get(), CALG_SHA1, AT_SIGNATURE, "x").empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
}

TEST_F(ProvSm2, SignatureSizeQuery) {
    Key pair;
    ASSERT_TRUE(CryptGenKey(prov_.get(), kSm2KeyExchange, 0x01000001, pair.out()));
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(prov_.get(), kSm3, 0, 0, hash.out()));
    ASSERT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>("size"), 4, 0));
    DWORD size = 0;
    ASSERT_TRUE(CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, nullptr, &size));
    EXPECT_EQ(size, 64u);
    BYTE small[32];
    DWORD smallSize = sizeof small;
    EXPECT_EQ(FailureOf(CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, small, &smallSize)),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(smallSize, 64u);
    // The size query leaves the hash open for more data.
    ASSERT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>("!"), 1, 0));
    Bytes sig(64);
    ASSERT_TRUE(CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, sig.data(), &size));
    EXPECT_EQ(Verify(prov_.get(), kSm3, pair.get(), "size!", sig), 0u);
}

TEST_F(ProvSm2, PublicKeyInfoOfTheSm2Curve) {
    Key pair;
    ASSERT_TRUE(CryptGenKey(prov_.get(), kSm2Signature, 0x01000001, pair.out()));
    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD size = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov_.get(), AT_SIGNATURE, encoding, nullptr, &size));
    Bytes buffer(size);
    auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buffer.data());
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov_.get(), AT_SIGNATURE, encoding, info, &size));
    EXPECT_STREQ(info->Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY);
    const BYTE curve[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
    ASSERT_EQ(info->Algorithm.Parameters.cbData, sizeof curve);
    EXPECT_EQ(std::memcmp(info->Algorithm.Parameters.pbData, curve, sizeof curve), 0);
    ASSERT_EQ(info->PublicKey.cbData, 65u);
    EXPECT_EQ(info->PublicKey.pbData[0], 0x04);
    // The point is X then Y, most significant first: the blob's fields reversed.
    Bytes blob = ExportBlob(pair.get(), PUBLICKEYBLOB);
    EXPECT_EQ(Hex(Bytes(info->PublicKey.pbData + 1, info->PublicKey.pbData + 33)),
              HexMsbFirst(blob.data() + 12, 32));
    EXPECT_EQ(Hex(Bytes(info->PublicKey.pbData + 33, info->PublicKey.pbData + 65)),
              HexMsbFirst(blob.data() + 76, 32));

    // Imported into another SM2 context, the key verifies the pair's signatures.
    Prov verify;
    ASSERT_TRUE(CryptAcquireContextW(verify.out(), nullptr, kSm2Provider, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    Key pub;
    ASSERT_TRUE(CryptImportPublicKeyInfo(verify.get(), encoding, info, pub.out()));
    Bytes sig = Sign(prov_.get(), kSm3, AT_SIGNATURE, "imported");
    EXPECT_EQ(Verify(verify.get(), kSm3, pub.get(), "imported", sig), 0u);
    EXPECT_EQ(ExportBlob(pub.get(), PUBLICKEYBLOB).size(), blob.size());

    // The Enhanced provider stays RSA only.
    Prov enhanced;
    ASSERT_TRUE(CryptAcquireContextW(enhanced.out(), nullptr, kEnhanced, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    Key refused;
    EXPECT_EQ(FailureOf(CryptImportPublicKeyInfo(enhanced.get(), encoding, info, refused.out())),
              static_cast<DWORD>(NTE_BAD_ALGID));

    // A point off the curve is refused.
    Bytes bad(buffer);
    auto* badInfo = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(bad.data());
    Bytes point(info->PublicKey.pbData, info->PublicKey.pbData + 65);
    point[64] ^= 1;
    badInfo->Algorithm = info->Algorithm;
    badInfo->PublicKey.pbData = point.data();
    EXPECT_FALSE(CryptImportPublicKeyInfo(verify.get(), encoding, badInfo, refused.out()));
}

TEST_F(ProvSm2, PrivateKeyBlobRoundTrip) {
    Prov scratch;
    ASSERT_TRUE(CryptAcquireContextW(scratch.out(), nullptr, kSm2Provider, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    Key original;
    ASSERT_TRUE(
        CryptGenKey(scratch.get(), kSm2Signature, 0x01000000 | CRYPT_EXPORTABLE, original.out()));
    Bytes blob = ExportBlob(original.get(), PRIVATEKEYBLOB);
    ASSERT_EQ(blob.size(), 8u + 4u + 3u * 64u);
    EXPECT_EQ(blob[0], PRIVATEKEYBLOB);

    Key imported;
    ASSERT_TRUE(CryptImportKey(prov_.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                               imported.out()));
    prov_.reset();
    ASSERT_TRUE(CryptAcquireContextW(prov_.out(), name_.c_str(), kSm2Provider, PROV_RSA_FULL, 0));
    Key stored;
    ASSERT_TRUE(CryptGetUserKey(prov_.get(), AT_SIGNATURE, stored.out()));
    EXPECT_EQ(ExportBlob(stored.get(), PUBLICKEYBLOB), ExportBlob(original.get(), PUBLICKEYBLOB));
    Bytes sig = Sign(prov_.get(), kSm3, AT_SIGNATURE, "moved");
    EXPECT_EQ(Verify(scratch.get(), kSm3, original.get(), "moved", sig), 0u);

    // A scalar that does not belong to the point is refused.
    Bytes wrong = blob;
    wrong[12 + 128] ^= 1;
    Key bad;
    EXPECT_EQ(FailureOf(CryptImportKey(scratch.get(), wrong.data(),
                                       static_cast<DWORD>(wrong.size()), 0, 0, bad.out())),
              static_cast<DWORD>(NTE_BAD_DATA));
}

// The certificate import of enrollment opens an SM2 container with CRYPT_VERIFYCONTEXT and
// the container's name; this provider then opens that container.
TEST_F(ProvSm2, VerifyContextWithAContainerNameOpensIt) {
    {
        Key pair;
        ASSERT_TRUE(CryptGenKey(prov_.get(), kSm2Signature, 0x01000001, pair.out()));
    }
    Prov opened;
    ASSERT_TRUE(CryptAcquireContextW(opened.out(), name_.c_str(), kSm2Provider, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    Key pair;
    ASSERT_TRUE(CryptGetUserKey(opened.get(), AT_SIGNATURE, pair.out()));
    const Bytes certificate = CertificateOf(opened.get(), AT_SIGNATURE);
    ASSERT_FALSE(certificate.empty());
    ASSERT_TRUE(CryptSetKeyParam(pair.get(), KP_CERTIFICATE, certificate.data(), 0));

    prov_.reset();
    ASSERT_TRUE(CryptAcquireContextW(prov_.out(), name_.c_str(), kSm2Provider, PROV_RSA_FULL, 0));
    Key again;
    ASSERT_TRUE(CryptGetUserKey(prov_.get(), AT_SIGNATURE, again.out()));
    DWORD size = 0;
    ASSERT_TRUE(CryptGetKeyParam(again.get(), KP_CERTIFICATE, nullptr, &size, 0));
    EXPECT_EQ(size, certificate.size());

    // Registered in "ORVEN", the SM2 provider's store.
    HCERTSTORE orven = CertOpenSystemStoreW(0, L"ORVEN");
    ASSERT_NE(orven, nullptr);
    PCCERT_CONTEXT probe = CertCreateCertificateContext(X509_ASN_ENCODING, certificate.data(),
                                                        static_cast<DWORD>(certificate.size()));
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(orven, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, probe, nullptr);
    CertFreeCertificateContext(probe);
    EXPECT_NE(found, nullptr);
    if (found != nullptr)
        CertDeleteCertificateFromStore(found);
    CertCloseStore(orven, 0);
}

// An SM3 hash follows the digests of the key pairs its context holds as data comes, in as many
// CryptHashData calls as the caller makes; a verification context, which holds none, checks
// with the key it is given. Both agree, over data of several megabytes.
TEST_F(ProvSm2, Sm3HashesFollowTheContextsKeys) {
    Key pair, other;
    ASSERT_TRUE(CryptGenKey(prov_.get(), kSm2Signature, 0x01000001, pair.out()));
    ASSERT_TRUE(CryptGenKey(prov_.get(), kSm2KeyExchange, 0x01000001, other.out()));
    std::string data(3 * 1000 * 1000 + 11, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 999);
    for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
        SCOPED_TRACE(spec);
        Hash hash;
        ASSERT_TRUE(CryptCreateHash(prov_.get(), kSm3, 0, 0, hash.out()));
        for (size_t at = 0; at < data.size(); at += 65536) {
            const size_t n = std::min<size_t>(65536, data.size() - at);
            ASSERT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data() + at),
                                      static_cast<DWORD>(n), 0));
        }
        DWORD size = 64;
        Bytes sig(size);
        ASSERT_TRUE(CryptSignHashW(hash.get(), spec, nullptr, 0, sig.data(), &size));
        // The plain digest of megabytes is not kept beside the key pairs' digests.
        Bytes value(32);
        DWORD valueSize = 32;
        EXPECT_EQ(FailureOf(CryptGetHashParam(hash.get(), HP_HASHVAL, value.data(), &valueSize, 0)),
                  static_cast<DWORD>(NTE_BAD_HASH_STATE));
        Key key;
        ASSERT_TRUE(CryptGetUserKey(prov_.get(), spec, key.out()));
        EXPECT_EQ(Verify(prov_.get(), kSm3, key.get(), data, sig), 0u);

        Prov verify;
        ASSERT_TRUE(CryptAcquireContextW(verify.out(), nullptr, kSm2Provider, PROV_RSA_FULL,
                                         CRYPT_VERIFYCONTEXT));
        Bytes blob = ExportBlob(key.get(), PUBLICKEYBLOB);
        Key pub;
        ASSERT_TRUE(CryptImportKey(verify.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                                   pub.out()));
        EXPECT_EQ(Verify(verify.get(), kSm3, pub.get(), data, sig), 0u);
        EXPECT_EQ(Verify(verify.get(), kSm3, pub.get(), data + "!", sig),
                  static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }
    // A key the context did not hold when the hash was made: the data was kept while it was
    // small, and is not kept for megabytes.
    Prov verify;
    ASSERT_TRUE(CryptAcquireContextW(verify.out(), nullptr, kSm2Provider, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    Key stranger;
    ASSERT_TRUE(CryptGenKey(verify.get(), kSm2Signature, 0x01000001, stranger.out()));
    Bytes strangerSig = Sign(verify.get(), kSm3, AT_SIGNATURE, "short");
    ASSERT_EQ(strangerSig.size(), 64u);
    EXPECT_EQ(Verify(prov_.get(), kSm3, stranger.get(), "short", strangerSig), 0u);
    Bytes longSig = Sign(verify.get(), kSm3, AT_SIGNATURE, data);
    ASSERT_EQ(longSig.size(), 64u);
    EXPECT_EQ(Verify(prov_.get(), kSm3, stranger.get(), data, longSig),
              static_cast<DWORD>(NTE_BAD_HASH_STATE));
}

}  // namespace

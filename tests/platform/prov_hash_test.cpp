// Hashes and RSA signatures of the Enhanced provider: known digests, hash parameters and their
// size protocol, signing in two calls, verification and tampered signatures.
#include <cstring>

#include "prov_support.h"

using namespace prov;

namespace {

// Checks digests, hash parameters and RSA signatures through the CryptoAPI, using the handle
// owners and the Sign, Verify and HashValue helpers of prov_support.h. The hash tests run on a
// context without a key container. The signing tests add a second context with a fresh container
// and two key pairs, sign there, and mostly verify on the first context. Order matters in both
// groups: asking for a digest or signing closes a hash to further data, so those refusals are
// checked after the value or signature has been obtained.
const BYTE kAbc[] = {'a', 'b', 'c'};

// CRYPT_VERIFYCONTEXT with a null container name gives a context with no stored keys, which is
// enough for hashing and for verifying with a key handle passed in.
class ProvHash : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(CryptAcquireContextW(verify_.out(), nullptr, kEnhanced, PROV_RSA_FULL,
                                         CRYPT_VERIFYCONTEXT));
    }
    Prov verify_;
};

TEST_F(ProvHash, KnownDigests) {
    struct Case {
        ALG_ID algId;
        const char* digest;
    } cases[] = {
        {CALG_MD5, "900150983cd24fb0d6963f7d28e17f72"},
        {CALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CALG_SHA_256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        // Windows' PROV_RSA_FULL has no SHA-256 (see Sha256OnTheEnhancedProvider).
        if (c.algId == CALG_SHA_256 && !conformance::OnPosixLayer())
            continue;
        Hash hash;
        ASSERT_TRUE(CryptCreateHash(verify_.get(), c.algId, 0, 0, hash.out()));
        // In two pieces: the value covers everything hashed.
        ASSERT_TRUE(CryptHashData(hash.get(), kAbc, 1, 0));
        // The first call hashed "a"; this one adds "bc", so the digest must equal that of "abc"
        // hashed at once.
        ASSERT_TRUE(CryptHashData(hash.get(), kAbc + 1, 2, 0));
        EXPECT_EQ(Hex(HashValue(hash.get())), c.digest);
    }
}

TEST_F(ProvHash, ParametersAndTheSizeProtocol) {
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(verify_.get(), CALG_SHA1, 0, 0, hash.out()));
    DWORD value = 0, size = sizeof value;
    ASSERT_TRUE(CryptGetHashParam(hash.get(), HP_ALGID, reinterpret_cast<BYTE*>(&value), &size, 0));
    EXPECT_EQ(value, static_cast<DWORD>(CALG_SHA1));
    // The size is both input and output, so it is set back to the buffer's capacity before each
    // call that reuses it.
    size = sizeof value;
    ASSERT_TRUE(
        CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&value), &size, 0));
    EXPECT_EQ(value, 20u);

    ASSERT_TRUE(CryptHashData(hash.get(), kAbc, sizeof kAbc, 0));
    size = 0;
    ASSERT_TRUE(CryptGetHashParam(hash.get(), HP_HASHVAL, nullptr, &size, 0));
    EXPECT_EQ(size, 20u);
    // Eight bytes cannot hold a 20-byte SHA-1 value. The call must fail and still overwrite size,
    // going from 8 to 20, so a caller can allocate from the failed call alone.
    BYTE small[8];
    size = sizeof small;
    EXPECT_EQ(FailureOf(CryptGetHashParam(hash.get(), HP_HASHVAL, small, &size, 0)),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 20u);
    // Neither the size query nor the failed short read uses up the value; it can still be fetched
    // in full.
    EXPECT_EQ(Hex(HashValue(hash.get())), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Once the value is asked for, even its size, the hash takes no more data.
    EXPECT_EQ(FailureOf(CryptHashData(hash.get(), kAbc, sizeof kAbc, 0)),
              static_cast<DWORD>(NTE_BAD_HASH_STATE));

    size = sizeof value;
    EXPECT_EQ(
        FailureOf(CryptGetHashParam(hash.get(), 0x77, reinterpret_cast<BYTE*>(&value), &size, 0)),
        static_cast<DWORD>(NTE_BAD_TYPE));
}

TEST_F(ProvHash, RefusedAlgorithms) {
    Hash hash;
    EXPECT_EQ(FailureOf(CryptCreateHash(verify_.get(), kSm3, 0, 0, hash.out())),
              static_cast<DWORD>(NTE_BAD_ALGID))
        << "SM3 belongs to the SM2 provider";
}

// Windows' own PROV_RSA_FULL Enhanced provider refuses CALG_SHA_256 (only PROV_RSA_AES has it);
// this layer accepts it, because the plug-in offers "sha256" on the default provider. Written
// down in platform/posix/README.md.
TEST_F(ProvHash, Sha256OnTheEnhancedProvider) {
    Hash hash;
    // The result is kept rather than asserted, because either answer passes outside the POSIX
    // layer, where it is only printed.
    BOOL made = CryptCreateHash(verify_.get(), CALG_SHA_256, 0, 0, hash.out());
    if (conformance::OnPosixLayer()) {
        EXPECT_TRUE(made);
    } else {
        std::printf("CALG_SHA_256 on PROV_RSA_FULL here: %s\n", made ? "accepted" : "refused");
    }
}

// Adds a container holding one RSA pair per key spec. The inherited verify_ stays without key
// pairs, so tests can tell signing from mere verification.
class ProvSign : public ProvHash {
  protected:
    void SetUp() override {
        ProvHash::SetUp();
        name_ = ContainerName("hash", "signer");
        ASSERT_TRUE(FreshContainer(&prov_, name_));
        // The upper 16 bits of the flags give the key length: 0x0400 is 1024 bits, hence the
        // 128-byte signatures expected below. The lower bits are zero, so the private keys are not
        // marked exportable; the tests export only the public blob.
        ASSERT_TRUE(CryptGenKey(prov_.get(), AT_SIGNATURE, 0x04000000, signature_.out()));
        ASSERT_TRUE(CryptGenKey(prov_.get(), AT_KEYEXCHANGE, 0x04000000, exchange_.out()));
    }
    void TearDown() override {
        // Key handles belong to their context, so they go first, then the context, and the
        // container is deleted once nothing here holds it open.
        signature_.reset();
        exchange_.reset();
        prov_.reset();
        DeleteContainer(name_);
    }
    std::wstring name_;
    Prov prov_;
    Key signature_, exchange_;
};

TEST_F(ProvSign, SignsAndVerifiesWithEitherKeyAndEveryHash) {
    for (ALG_ID algId : {CALG_MD5, CALG_SHA1, CALG_SHA_256}) {
        for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
            SCOPED_TRACE(testing::Message() << std::hex << algId << " spec " << spec);
            if (algId == CALG_SHA_256 && !conformance::OnPosixLayer()) {
                // Sign returns empty bytes when the hash cannot be created, which would fail the
                // size assertion below, so the algorithm is probed first. On the POSIX layer there
                // is no probe, and a refusal there fails the test.
                Hash probe;
                if (!CryptCreateHash(prov_.get(), algId, 0, 0, probe.out()))
                    continue;
            }
            Bytes sig = Sign(prov_.get(), algId, spec, "the data");
            ASSERT_EQ(sig.size(), 128u);
            HCRYPTKEY key = spec == AT_SIGNATURE ? signature_.get() : exchange_.get();
            // The hash is made on verify_ while the key handle comes from prov_, so this also
            // covers a key used across two contexts.
            EXPECT_EQ(Verify(verify_.get(), algId, key, "the data", sig), 0u);
            EXPECT_EQ(Verify(verify_.get(), algId, key, "the date", sig),
                      static_cast<DWORD>(NTE_BAD_SIGNATURE));
            Bytes tampered = sig;
            // Signatures are least significant byte first, so flipping the lowest bit of byte 5
            // changes the number by only 2^40.
            tampered[5] ^= 0x01;
            EXPECT_EQ(Verify(verify_.get(), algId, key, "the data", tampered),
                      static_cast<DWORD>(NTE_BAD_SIGNATURE));
            // The other key pair does not verify it.
            HCRYPTKEY other = spec == AT_SIGNATURE ? exchange_.get() : signature_.get();
            const DWORD otherResult = Verify(verify_.get(), algId, other, "the data", sig);
            EXPECT_TRUE(RefusedByOtherKey(otherResult)) << std::hex << otherResult;
        }
    }
}

// A signature of no bytes, or of too few, is a bad signature, not a bad call.
TEST_F(ProvSign, EmptyAndShortSignaturesAreBadSignatures) {
    Bytes sig = Sign(prov_.get(), CALG_SHA1, AT_SIGNATURE, "short");
    ASSERT_EQ(sig.size(), 128u);
    // The pointer stays valid and only the stated length shrinks; 127 is one byte short of the
    // full 128.
    for (DWORD length : {0u, 1u, 127u}) {
        SCOPED_TRACE(length);
        Hash hash;
        ASSERT_TRUE(CryptCreateHash(verify_.get(), CALG_SHA1, 0, 0, hash.out()));
        // The length 5 leaves out the terminating zero, matching what Sign hashed, so only the
        // signature length can cause the refusal.
        ASSERT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>("short"), 5, 0));
        EXPECT_EQ(FailureOf(CryptVerifySignatureW(hash.get(), sig.data(), length, signature_.get(),
                                                  nullptr, 0)),
                  static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }
}

TEST_F(ProvSign, SignatureBytesAreLeastSignificantFirst) {
    // PKCS#1 v1.5 padding starts 00 01 FF..., so in CryptoAPI order the block ends 01 00.
    Bytes sig = Sign(prov_.get(), CALG_SHA1, AT_SIGNATURE, "order");
    ASSERT_EQ(sig.size(), 128u);
    Key pub;
    Bytes blob = ExportBlob(signature_.get(), PUBLICKEYBLOB);
    // Only the public half reaches verify_, so the check below relies on nothing from the signer's
    // container.
    ASSERT_TRUE(CryptImportKey(verify_.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                               pub.out()));
    // Reversed, the same bytes are not a valid signature.
    Bytes reversed(sig.rbegin(), sig.rend());
    EXPECT_EQ(Verify(verify_.get(), CALG_SHA1, pub.get(), "order", sig), 0u);
    // (Wine's rsaenh answers NTE_FAIL when the reversed number exceeds the modulus.)
    DWORD refused = Verify(verify_.get(), CALG_SHA1, pub.get(), "order", reversed);
    EXPECT_NE(refused, 0u);
    // Elsewhere any nonzero code counts as a refusal; the POSIX layer must give exactly this one.
    if (conformance::OnPosixLayer()) {
        EXPECT_EQ(refused, static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }
}

TEST_F(ProvSign, TwoCallSizeProtocol) {
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(prov_.get(), CALG_SHA1, 0, 0, hash.out()));
    ASSERT_TRUE(CryptHashData(hash.get(), kAbc, sizeof kAbc, 0));
    DWORD size = 0;
    ASSERT_TRUE(CryptSignHashW(hash.get(), AT_SIGNATURE, nullptr, 0, nullptr, &size));
    EXPECT_EQ(size, 128u);
    Bytes small(16);
    // A separate variable keeps size at 128 for the real buffer allocated below.
    DWORD smallSize = static_cast<DWORD>(small.size());
    EXPECT_EQ(
        FailureOf(CryptSignHashW(hash.get(), AT_SIGNATURE, nullptr, 0, small.data(), &smallSize)),
        static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(smallSize, 128u);
    Bytes sig(size);
    // This signs the same hash again, so neither the size query nor the short-buffer failure may
    // have spoiled it.
    ASSERT_TRUE(CryptSignHashW(hash.get(), AT_SIGNATURE, nullptr, 0, sig.data(), &size));
    EXPECT_EQ(size, 128u);
    EXPECT_EQ(Verify(verify_.get(), CALG_SHA1, signature_.get(), "abc", sig), 0u);
    // A signed hash takes no more data.
    EXPECT_EQ(FailureOf(CryptHashData(hash.get(), kAbc, sizeof kAbc, 0)),
              static_cast<DWORD>(NTE_BAD_HASH_STATE));
    // Truncated signatures never verify.
    sig.pop_back();
    EXPECT_EQ(Verify(verify_.get(), CALG_SHA1, signature_.get(), "abc", sig),
              static_cast<DWORD>(NTE_BAD_SIGNATURE));
}

TEST_F(ProvSign, SigningNeedsAKeyPairOfThatSpec) {
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(verify_.get(), CALG_SHA1, 0, 0, hash.out()));
    DWORD size = 0;
    // The missing key must already be reported by the size query, before any buffer is supplied.
    EXPECT_EQ(FailureOf(CryptSignHashW(hash.get(), AT_SIGNATURE, nullptr, 0, nullptr, &size)),
              static_cast<DWORD>(NTE_NO_KEY))
        << "a verification context holds no key pair";
    Hash own;
    ASSERT_TRUE(CryptCreateHash(prov_.get(), CALG_SHA1, 0, 0, own.out()));
    // This context holds both pairs, so the refusal comes from the spec: 7 is neither
    // AT_KEYEXCHANGE (1) nor AT_SIGNATURE (2).
    EXPECT_EQ(FailureOf(CryptSignHashW(own.get(), 7, nullptr, 0, nullptr, &size)),
              static_cast<DWORD>(NTE_NO_KEY));
}

}  // namespace

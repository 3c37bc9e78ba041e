// Signature texts and the signing step, apart from any provider: the RSA byte reversal, the SM2
// DER text with its padding rules, and the signing step driven by stand-in providers that answer
// what real ones rarely do (a size query refused for one key spec, an all-zero signature).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sign_hash.h"
#include "engine_fixture.h"
#include "operations/signature_text.h"

using enginetest::LastError;
using enginetest::Take;

namespace {

std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

// r and s of 32 bytes each, least significant byte first as a provider gives them.
std::vector<BYTE> Sm2Signature(BYTE rTop, BYTE rRest, BYTE sTop, BYTE sRest) {
    std::vector<BYTE> sig(64);
    for (int i = 0; i < 31; ++i)
        sig[i] = rRest;
    sig[31] = rTop;
    for (int i = 32; i < 63; ++i)
        sig[i] = sRest;
    sig[63] = sTop;
    return sig;
}

TEST(SignatureText, RsaIsTheBigEndianNumber) {
    const BYTE sig[] = {0x01, 0x02, 0xAB, 0x00, 0xf0};
    EXPECT_EQ(Take(RsaSignatureText(sig, sizeof sig)), "F000AB0201");
}

TEST(SignatureText, Sm2IsDerOfRAndS) {
    const struct {
        BYTE rTop, sTop;
        std::string expected;
    } cases[] = {
        // Neither top bit set.
        {0x7F, 0x01,
         "3044"
         "0220"
         "7F" +
             Repeat("11", 31) +
             "0220"
             "01" +
             Repeat("22", 31)},
        // r needs the leading zero, s does not.
        {0x80, 0x7F,
         "3045"
         "022100"
         "80" +
             Repeat("11", 31) +
             "0220"
             "7F" +
             Repeat("22", 31)},
        // s needs it, r does not.
        {0x01, 0xFF,
         "3045"
         "0220"
         "01" +
             Repeat("11", 31) +
             "022100"
             "FF" +
             Repeat("22", 31)},
        // Both.
        {0xC1, 0x80,
         "3046"
         "022100"
         "C1" +
             Repeat("11", 31) +
             "022100"
             "80" +
             Repeat("22", 31)},
    };
    for (const auto& c : cases) {
        const std::vector<BYTE> sig = Sm2Signature(c.rTop, 0x11, c.sTop, 0x22);
        const std::string text = Take(Sm2SignatureText(sig.data()));
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(text.size(), 140u + 2 * ((c.rTop >> 7) + (c.sTop >> 7)));
    }
}

// DER allows one form of an INTEGER only: a zero top byte is dropped (a DER reader such as
// OpenSSL's refuses the longer form, about one signature in 128), down to one byte for zero.
TEST(SignatureText, Sm2IntegersTakeTheirShortestForm) {
    const auto with = [](std::vector<std::pair<int, BYTE>> bytes) {
        std::vector<BYTE> sig(64, 0);
        for (const auto& [at, value] : bytes)
            sig[at] = value;
        return sig;
    };
    const struct {
        std::vector<BYTE> sig;
        std::string expected;
    } cases[] = {
        // r = 00 00 05 00..., s = 00...09: both lose their zero top bytes.
        {with({{29, 0x05}, {32, 0x09}}), "3023021E05" + Repeat("00", 29) + "020109"},
        // A zero top byte before a set bit: the zero goes, the 0x00 for the sign comes back.
        {with({{30, 0x80}, {63, 0x01}}),
         "30440220" + std::string("0080") + Repeat("00", 30) + "0220" + "01" + Repeat("00", 31)},
        // Zero itself is one byte.
        {with({}), "3006020100020100"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Take(Sm2SignatureText(c.sig.data())), c.expected);
}

TEST(SignatureText, ChosenByTheHashAlgorithm) {
    const std::vector<BYTE> sm2 = Sm2Signature(0x01, 0x11, 0x02, 0x22);
    EXPECT_EQ(Take(SignatureText(sm2.data(), 64, CALG_SM3)), Take(Sm2SignatureText(sm2.data())));
    for (ALG_ID algid : {ALG_ID(CALG_SHA1), ALG_ID(CALG_MD5), ALG_ID(CALG_SHA_256)})
        EXPECT_EQ(Take(SignatureText(sm2.data(), 64, algid)),
                  Take(RsaSignatureText(sm2.data(), 64)));
}

TEST(SignatureText, Sm2SignatureOfAnotherLengthIsRefused) {
    const std::vector<BYTE> sig(72, 0x5A);
    for (DWORD length : {DWORD(0), DWORD(63), DWORD(65), DWORD(72)}) {
        ReportError("before", nullptr);
        EXPECT_EQ(SignatureText(sig.data(), length, CALG_SM3), nullptr) << length;
        EXPECT_EQ(LastError(), "Sign, The SM2 signature is not 64 bytes long!");
    }
}

// A stand-in provider for the signing step.
struct FakeProvider {
    DWORD answersFor = AT_SIGNATURE;  // the key spec whose size query succeeds (0: none)
    DWORD size = 4;
    DWORD signingError = 0;  // the last error of a failing signature, 0 for none
    bool zeroSignature = false;
    std::vector<DWORD> asked;  // key specs of the calls, in order
};
FakeProvider g_fake;

BOOL WINAPI FakeSignHash(HCRYPTHASH, DWORD keySpec, LPCWSTR, DWORD, BYTE* signature,
                         DWORD* length) {
    g_fake.asked.push_back(keySpec);
    if (keySpec != g_fake.answersFor) {
        SetLastError(static_cast<DWORD>(NTE_NO_KEY));
        return FALSE;
    }
    if (signature == nullptr) {
        *length = g_fake.size;
        return TRUE;
    }
    if (g_fake.signingError != 0) {
        SetLastError(g_fake.signingError);
        return FALSE;
    }
    for (DWORD i = 0; i < *length; ++i)
        signature[i] = g_fake.zeroSignature ? 0 : BYTE(i + 1);
    return TRUE;
}

class SignStep : public ::testing::Test {
  protected:
    void SetUp() override { g_fake = FakeProvider(); }
    BYTE* Sign(DWORD keySpec) { return SignHashWithKeySpec(&FakeSignHash, 1, keySpec, &m_length); }
    DWORD m_length = 0;
};

TEST_F(SignStep, UsesTheKeySpecThatAnswers) {
    for (DWORD first : {DWORD(AT_SIGNATURE), DWORD(AT_KEYEXCHANGE)}) {
        g_fake = FakeProvider();
        g_fake.answersFor = AT_SIGNATURE;
        CMallocPtr<BYTE> sig(Sign(first));
        ASSERT_TRUE(sig);
        EXPECT_EQ(m_length, 4u);
        EXPECT_EQ(sig.get()[0], 1);
        // The key spec that answered the size query also signs.
        EXPECT_EQ(g_fake.asked.back(), DWORD(AT_SIGNATURE));
        EXPECT_EQ(g_fake.asked.size(), first == AT_SIGNATURE ? 2u : 3u);
    }
}

TEST_F(SignStep, Failures) {
    const struct {
        const char* what;
        DWORD answersFor;
        DWORD size;
        DWORD signingError;
        bool zeroSignature;
        const char* report;
    } cases[] = {
        {"no key spec answers", 0, 4, 0, false,
         "CSPSignData, CryptSignHash failed!, last error = 0x8009000d"},
        {"signing fails", AT_KEYEXCHANGE, 4, DWORD(NTE_BAD_SIGNATURE), false,
         "CSPSignData, CryptSignHash failed!, last error = 0x80090006"},
        {"size 0", AT_KEYEXCHANGE, 0, 0, false, "CSPSignData, dwSignatureLength <= 0"},
        {"PIN prompt cancelled", AT_KEYEXCHANGE, 64, 0, true, "CSPSignData, User Cancel"},
        {"PIN prompt cancelled, smart-card style", AT_KEYEXCHANGE, 64,
         DWORD(SCARD_W_CANCELLED_BY_USER), false, "CSPSignData, User Cancel"},
        {"PIN prompt cancelled, system style", AT_KEYEXCHANGE, 64, DWORD(ERROR_CANCELLED), false,
         "CSPSignData, User Cancel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_fake = FakeProvider();
        g_fake.answersFor = c.answersFor;
        g_fake.size = c.size;
        g_fake.signingError = c.signingError;
        g_fake.zeroSignature = c.zeroSignature;
        EXPECT_EQ(Sign(AT_KEYEXCHANGE), nullptr);
        const std::string report = LastError();
        EXPECT_TRUE(enginetest::StartsWith(report, c.report)) << report;
    }
}

}  // namespace

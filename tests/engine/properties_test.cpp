// The properties of CImplementCSP: limits, refusals and their too-long flags, the padding of odd
// serial numbers, certificates given in base64, the hash algorithm names, and the reports the
// reading operations make for refused or missing values.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_fixture.h"
#include "operations/implement_csp.h"

using enginetest::Fixture;
using enginetest::LastError;
using enginetest::Serial;
using enginetest::Take;

namespace {

class Properties : public ::testing::Test {
  protected:
    // About 600 KB: on the heap, as inside the scriptable object.
    std::unique_ptr<CImplementCSP> m_csp = std::make_unique<CImplementCSP>();
};

TEST_F(Properties, StartEmptyWithSha1) {
    EXPECT_EQ(Take(m_csp->GetCN()), "");
    EXPECT_EQ(Take(m_csp->GetIssuerCN()), "");
    EXPECT_EQ(Take(m_csp->SM2Store()), "");
    EXPECT_EQ(Take(m_csp->GetHashAlgorithm()), "sha1");
    EXPECT_EQ(m_csp->m_hashAlgorithm, ALG_ID(CALG_SHA1));
    EXPECT_FALSE(m_csp->m_bSignDataTooLong);
    EXPECT_FALSE(m_csp->m_bSignFileTooLong);
    EXPECT_FALSE(m_csp->m_bIssuerSerialTooLong);
}

// CN and IssuerCN share their rules, apart from IssuerCN's too-long flag.
struct SerialCase {
    std::string value;
    std::string stored;
    // Expected only of IssuerCN; SetCN has no flag, so its refusals show as an empty serial alone.
    bool issuerTooLong;
};

// "aabb..." as openssl prints serial numbers: "aa:bb:...".
std::string ColonSeparated(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out += (i == 0 ? "" : ":") + hex.substr(i, 2);
    return out;
}

TEST_F(Properties, SerialTextsArePaddedOrRefused) {
    // One below the limit and right at it: 79 digits gain a zero and fill all 80, and 80 are kept
    // as they are.
    const std::string hex80(80, 'a');
    const std::string hex79(79, 'b');
    // Colons and spaces go first; padding and the 80-digit limit apply to what is left. "3:C0"
    // becomes 3c0, then 03c0. With colons, 119 characters pass because they hold 80 digits, and
    // the same text plus ":aa" fails with 82. 255 characters is the last length read as a serial;
    // from 256 on, a text that is no certificate is stored as empty without the flag.
    const SerialCase cases[] = {
        {"abc", "0abc", false},
        {"0abc", "0abc", false},
        // Kept as the store's serial numbers are written: lower case, no colons or spaces.
        {"ABC", "0abc", false},
        {"03:C0:1A", "03c01a", false},
        {"03 c0 1A", "03c01a", false},
        {"3:C0", "03c0", false},
        {"03-C0-1a", "03-c0-1a", false},  // other characters are kept, and match nothing
        {" : ", "", false},
        {"", "", false},
        {hex79, "0" + hex79, false},
        {hex80, hex80, false},
        {ColonSeparated(hex80), hex80, false},  // 119 characters, 80 digits
        {ColonSeparated(hex80) + ":aa", "", true},
        {std::string(81, 'a'), "", true},
        {std::string(255, 'a'), "", true},
        // 256 characters or more name a certificate in base64: these are not one.
        {std::string(256, 'A'), "", false},
        {std::string(300, '!'), "", false},
    };
    // All rows share one object, so a row also proves that the one before it was cleared: the flag
    // raised by 255 characters has to be down again for the row of 256.
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 20) + "... (" + std::to_string(c.value.size()) + ")");
        m_csp->SetCN(c.value.c_str());
        EXPECT_EQ(Take(m_csp->GetCN()), c.stored);
        m_csp->SetIssuerCN(c.value.c_str());
        EXPECT_EQ(Take(m_csp->GetIssuerCN()), c.stored);
        EXPECT_EQ(m_csp->m_bIssuerSerialTooLong, c.issuerTooLong);
    }
}

TEST_F(Properties, ANewValueAlwaysStartsFromEmpty) {
    m_csp->SetCN("0a0b");
    m_csp->SetCN(std::string(100, 'c').c_str());
    EXPECT_EQ(Take(m_csp->GetCN()), "");
    m_csp->SetCN("0a0b");
    // Null clears a serial, whereas SetSignFile keeps its old name on null.
    m_csp->SetCN(nullptr);
    EXPECT_EQ(Take(m_csp->GetCN()), "");

    m_csp->SetIssuerCN(std::string(81, 'c').c_str());
    EXPECT_TRUE(m_csp->m_bIssuerSerialTooLong);
    m_csp->SetIssuerCN("");
    EXPECT_FALSE(m_csp->m_bIssuerSerialTooLong);
}

TEST_F(Properties, CertificateInBase64GivesItsSerialNumber) {
    for (const char* name : {"alice", "serial40"}) {
        SCOPED_TRACE(name);
        const std::string b64 = Fixture(std::string(name) + ".b64");
        // Below 256 characters the setters would take the text for a serial number instead of a
        // certificate.
        ASSERT_GE(b64.size(), 256u);
        m_csp->SetCN(b64.c_str());
        EXPECT_EQ(Take(m_csp->GetCN()), Serial(name));
        m_csp->SetIssuerCN(b64.c_str());
        EXPECT_EQ(Take(m_csp->GetIssuerCN()), Serial(name));
        EXPECT_FALSE(m_csp->m_bIssuerSerialTooLong);
    }
    // 40 bytes make 80 digits, the longest serial that fits, so the certificate path is tested
    // right at the limit.
    EXPECT_EQ(Serial("serial40").size(), 80u);
}

TEST_F(Properties, CertificateWithSerialOver40BytesIsRefusedNotCut) {
    ASSERT_EQ(Serial("serial41").size(), 82u);
    const std::string b64 = Fixture("serial41.b64");
    m_csp->SetCN(b64.c_str());
    EXPECT_EQ(Take(m_csp->GetCN()), "");
    m_csp->SetIssuerCN(b64.c_str());
    EXPECT_EQ(Take(m_csp->GetIssuerCN()), "");
    // A certificate was recognised here, so the flag is raised, unlike for base64 that holds no
    // certificate. It makes VerifyPKCS7 blame the length although the stored serial is empty.
    EXPECT_TRUE(m_csp->m_bIssuerSerialTooLong);
    // "MA==" is well-formed base64, so the report cannot be about decoding.
    EXPECT_EQ(Take(m_csp->VerifyPKCS7("MA==")), "E:1000");
    EXPECT_EQ(LastError(), "VerifyPKCS7, IssuerSerialNumber length exceeds system limits!");
}

TEST_F(Properties, Base64OfSomethingElseLeavesCnEmpty) {
    // Valid base64 of 300 bytes that are no certificate.
    std::string bytes(300, '\x30');
    // 300 bytes give at least 400 characters, past the 256 from which a text is treated as a
    // certificate.
    char* b64 = b64encode(reinterpret_cast<const BYTE*>(bytes.data()), int(bytes.size()));
    ASSERT_NE(b64, nullptr);
    m_csp->SetCN("0a0b");
    m_csp->SetCN(b64);
    std::free(b64);
    EXPECT_EQ(Take(m_csp->GetCN()), "");
}

TEST_F(Properties, IssuerReportsTellEmptyFromTooLong) {
    m_csp->SetIssuerCN("");
    EXPECT_EQ(Take(m_csp->VerifyPKCS7("MA==")), "E:1000");
    EXPECT_EQ(LastError(), "VerifyPKCS7, IssuerSerialNumber is empty!");
    // Both cases store an empty serial; only the flag separates the two reports.
    m_csp->SetIssuerCN(std::string(81, '1').c_str());
    EXPECT_EQ(Take(m_csp->VerifyPKCS7("MA==")), "E:1000");
    EXPECT_EQ(LastError(), "VerifyPKCS7, IssuerSerialNumber length exceeds system limits!");
}

TEST_F(Properties, HashAlgorithmNames) {
    // Names match in any letter case but otherwise exactly, and the name reads back in lower case.
    // Anything else, such as sha512, a trailing space or null, selects sha1, which a caller can
    // notice by reading GetHashAlgorithm.
    const struct {
        const char* name;
        ALG_ID algid;
        const char* readBack;
    } cases[] = {
        {"sha1", CALG_SHA1, "sha1"},   {"SHA256", CALG_SHA_256, "sha256"},
        {"Md5", CALG_MD5, "md5"},      {"sM3", CALG_SM3, "sm3"},
        {"sha512", CALG_SHA1, "sha1"}, {"sha384", CALG_SHA1, "sha1"},
        {"", CALG_SHA1, "sha1"},       {"sha256 ", CALG_SHA1, "sha1"},
        {nullptr, CALG_SHA1, "sha1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        m_csp->SetHashAlgorithm("md5");  // every value replaces the previous one
        m_csp->SetHashAlgorithm(c.name);
        EXPECT_EQ(m_csp->m_hashAlgorithm, c.algid);
        EXPECT_EQ(Take(m_csp->GetHashAlgorithm()), c.readBack);
    }
}

TEST_F(Properties, SignDataLimit) {
    // 599999 bytes is the longest accepted text; one more is refused whole, not cut.
    const std::string longest(599999, 'x');
    m_csp->SetSignData(longest.c_str());
    EXPECT_EQ(std::strlen(m_csp->m_signData), longest.size());
    EXPECT_FALSE(m_csp->m_bSignDataTooLong);

    const std::string tooLong(600000, 'x');
    m_csp->SetSignData(tooLong.c_str());
    EXPECT_EQ(m_csp->m_signData[0], '\0');
    EXPECT_TRUE(m_csp->m_bSignDataTooLong);
    // Each reader says why the data is missing, in its own name.
    const struct {
        const char* context;
        char* (CImplementCSP::*read)();
    } readers[] = {{"GetSignData", &CImplementCSP::GetSignData},
                   {"GetSignature", &CImplementCSP::GetSignature},
                   {"PKCS7Data", &CImplementCSP::PKCS7Data}};
    for (const auto& r : readers) {
        EXPECT_EQ(Take((m_csp.get()->*r.read)()), "E:1000");
        EXPECT_EQ(LastError(),
                  std::string(r.context) + ", Signed data length exceeds system limits!");
    }

    m_csp->SetSignData("short");
    EXPECT_STREQ(m_csp->m_signData, "short");
    EXPECT_FALSE(m_csp->m_bSignDataTooLong);
    // The flag is down after "short", so the same readers now report empty data instead of excess
    // length.
    m_csp->SetSignData("");
    EXPECT_EQ(m_csp->m_signData[0], '\0');
    for (const auto& r : readers) {
        EXPECT_EQ(Take((m_csp.get()->*r.read)()), "E:1000");
        EXPECT_EQ(LastError(), std::string(r.context) + ", Signed data can not be empty!");
    }
}

TEST_F(Properties, SignFileLimitAndEmptyKeepsTheOldName) {
    const std::string longest(255, 'f');
    m_csp->SetSignFile(longest.c_str());
    EXPECT_EQ(std::string(m_csp->m_signFile), longest);
    EXPECT_FALSE(m_csp->m_bSignFileTooLong);

    m_csp->SetSignFile("");  // no name converts to nothing: the old one stays
    EXPECT_EQ(std::string(m_csp->m_signFile), longest);
    m_csp->SetSignFile(nullptr);
    EXPECT_EQ(std::string(m_csp->m_signFile), longest);

    m_csp->SetSignFile(std::string(256, 'f').c_str());
    EXPECT_EQ(m_csp->m_signFile[0], '\0');
    EXPECT_TRUE(m_csp->m_bSignFileTooLong);
    // An empty name changes nothing, the flag included, so GetSignFile goes on reporting the
    // length. SetSignData("") differs: it empties the data.
    m_csp->SetSignFile("");
    EXPECT_TRUE(m_csp->m_bSignFileTooLong);
    EXPECT_EQ(Take(m_csp->GetSignFile()), "E:1000");
    EXPECT_EQ(LastError(), "GetSignFile, The file name length exceeds system limits!");

    // The report for a missing name needs an object that never had one, since "" takes away
    // neither a name nor the flag.
    auto fresh = std::make_unique<CImplementCSP>();
    EXPECT_EQ(Take(fresh->GetSignFile()), "E:1000");
    EXPECT_EQ(LastError(), "GetSignFile, The file name can not be empty!");
}

TEST_F(Properties, Sm2StoreIsKeptAndChangesNothingElse) {
    const std::string longest(80, 's');
    m_csp->SetSM2Store(longest.c_str());
    EXPECT_EQ(Take(m_csp->SM2Store()), longest);
    m_csp->SetSM2Store("ORVEN");
    EXPECT_EQ(Take(m_csp->SM2Store()), "ORVEN");
    // Naming an SM2 store does not switch the hash algorithm to sm3; that remains a separate call.
    EXPECT_EQ(Take(m_csp->GetHashAlgorithm()), "sha1");
    EXPECT_EQ(Take(m_csp->GetCN()), "");
    // Over the limit: refused like every other property, not cut.
    m_csp->SetSM2Store(std::string(81, 's').c_str());
    EXPECT_EQ(Take(m_csp->SM2Store()), "");
    // Gives the empty value something to clear; after the refusal above the store is already
    // empty.
    m_csp->SetSM2Store("x");
    m_csp->SetSM2Store("");
    EXPECT_EQ(Take(m_csp->SM2Store()), "");
}

}  // namespace

// PKCS#7 messages and raw verification through the real CryptoAPI: PKCS7Data's message comes back
// from VerifyPKCS7 as "A:" text only when the named CA issued the signer and the signer is within
// its validity; the issuer is found in "CA", "Root" or "Trust" by a serial text of either case;
// VerifySignature checks GetSignature's result against the signer's certificate.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/crypto_csp.h"
#include "engine_fixture.h"
#include "operations/implement_csp.h"

using enginetest::CStoreFixture;
using enginetest::Fixture;
using enginetest::LastError;
using enginetest::Serial;
using enginetest::StartsWith;
using enginetest::Take;

namespace {

// Starts each test with alice as the signer and ca as the named issuer. Tests that need another
// pair change CN or IssuerCN on the same m_csp, and the change lasts until the property is set
// again.
class Pkcs7 : public CStoreFixture {
  protected:
    void SetUp() override {
        ImportPfx(L"MY", "alice");
        AddCert(L"CA", "ca");
        m_csp->SetCN(Serial("alice").c_str());
        m_csp->SetIssuerCN(Serial("ca").c_str());
    }

    // A message of the signer named by pfx, over data.
    std::string MessageBy(const std::string& pfx, const std::string& data) {
        // Leaves the signer and the data changed on m_csp but not IssuerCN, so a caller whose
        // signer was issued by another CA names that CA before verifying.
        ImportPfx(L"MY", pfx);
        m_csp->SetCN(Serial(pfx).c_str());
        m_csp->SetSignData(data.c_str());
        return Take(m_csp->PKCS7Data());
    }

    std::unique_ptr<CImplementCSP> m_csp = std::make_unique<CImplementCSP>();
};

// The text VerifyPKCS7 should give back: the byte count in decimal, padded with zeros to at least
// eight digits, then the data. "case" gives A:00000004case.
std::string Expected(const std::string& data) {
    char length[16];
    std::snprintf(length, sizeof length, "%08u", unsigned(data.size()));
    return "A:" + std::string(length) + data;
}

TEST_F(Pkcs7, MessageVerifiesAgainstItsIssuer) {
    const std::string names[] = {"sha1", "md5", "sha256"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        if (name == "sha256" && conformance::UnderWine())
            continue;  // not in Wine's provider
        m_csp->SetHashAlgorithm(name.c_str());
        // The last six bytes are outside ASCII. The length field counts bytes, not characters: 11
        // + 6 makes A:00000017 before the text.
        const std::string data = "pay 100 to \xE5\xBC\xA0\xE4\xBC\x9F";
        m_csp->SetSignData(data.c_str());
        const std::string message = Take(m_csp->PKCS7Data());
        ASSERT_NE(message, "E:1000") << LastError();
        // base64 with a line feed after every 72 characters
        ASSERT_GT(message.size(), 73u);
        EXPECT_EQ(message[72], '\n');
        EXPECT_EQ(Take(m_csp->VerifyPKCS7(message.c_str())), Expected(data));
    }
}

TEST_F(Pkcs7, IssuerSerialInUpperCaseIsFoundAndFolded) {
    m_csp->SetSignData("case");
    const std::string message = Take(m_csp->PKCS7Data());
    std::string upper = Serial("ca");
    for (char& c : upper)
        c = char(toupper(static_cast<unsigned char>(c)));
    m_csp->SetIssuerCN(upper.c_str());
    EXPECT_EQ(Take(m_csp->VerifyPKCS7(message.c_str())), Expected("case"));
    // SetIssuerCN stores the serial in lower case, so what is read back is not the text that was
    // set.
    EXPECT_EQ(Take(m_csp->GetIssuerCN()), Serial("ca"));
}

// "other" issued "stranger": put into one store at a time, it is found there after the
// "Issuer cert not found!" of the stores before, which LastError keeps.
TEST_F(Pkcs7, IssuerIsFoundInRoot) {
    const std::string message = MessageBy("stranger", "stores");
    ASSERT_NE(message, "E:1000") << LastError();
    m_csp->SetIssuerCN(Serial("other").c_str());
    EXPECT_EQ(Take(m_csp->VerifyPKCS7(message.c_str())), "E:1000");
    EXPECT_EQ(LastError(), "GetIssuerCertFromStore, Issuer cert not found!");
    AddCert(L"Root", "other");
    // Replaces the last error with the base64 report. Without this call, the final check could be
    // met by the text left over from the first verification.
    EXPECT_EQ(Take(m_csp->VerifyPKCS7("not base64!")), "E:1000");
    EXPECT_EQ(Take(m_csp->VerifyPKCS7(message.c_str())), Expected("stores"));
    // The search of "CA" before "Root" failed, and its reason stays after the success.
    EXPECT_EQ(LastError(), "GetIssuerCertFromStore, Issuer cert not found!");
}

TEST_F(Pkcs7, IssuerIsFoundInTrust) {
    const std::string message = MessageBy("stranger", "stores");
    AddCert(L"Trust", "other");
    m_csp->SetIssuerCN(Serial("other").c_str());
    EXPECT_EQ(Take(m_csp->VerifyPKCS7(message.c_str())), Expected("stores"));
}

TEST_F(Pkcs7, SignerNotIssuedByTheNamedCaOrExpiredIsRefused) {
    const std::string cases[] = {"stranger", "expired"};
    for (const std::string& signer : cases) {
        SCOPED_TRACE(signer);
        const std::string message = MessageBy(signer, "refused");
        ASSERT_NE(message, "E:1000") << LastError();
        m_csp->SetIssuerCN(Serial("ca").c_str());
        EXPECT_EQ(Take(m_csp->VerifyPKCS7(message.c_str())), "E:1000");
        // Both signers give the same report, so it does not tell a wrong issuer from an expired
        // certificate. The trailing space is part of the text.
        EXPECT_EQ(LastError(), "CSPVerifyPKCS7, Verification check failed! ");
    }
}

TEST_F(Pkcs7, MessageFailures) {
    EXPECT_EQ(Take(m_csp->VerifyPKCS7("not base64!")), "E:1000");
    EXPECT_EQ(LastError(), "VerifyPKCS7, b64decode fialed!");
    // The fixture decodes as base64 but is a certificate, not a signed message, so the failure
    // moves on from decoding to CryptVerifyMessageSignature.
    EXPECT_EQ(Take(m_csp->VerifyPKCS7(Fixture("ca.b64").c_str())), "E:1000");
    EXPECT_REPORT("CSPVerifyPKCS7, CryptVerifyMessageSignature failed, last error = 0x");

    CCryptoCSP engine;
    engine.SetHashAlgid(0x8005);
    DWORD length = 0;
    // This engine has no context and no signer certificate either, yet the expected report is
    // about the hash algorithm, so that check has to come first.
    EXPECT_EQ(engine.CSPPKCS7Data(reinterpret_cast<const BYTE*>("x"), 1, &length), nullptr);
    EXPECT_EQ(LastError(), "CSPPKCS7Data, Bad Hash Algid");
}

TEST_F(Pkcs7, ContentWithZeroByteCountsAllBytes) {
    CCryptoCSP engine;
    ASSERT_TRUE(engine.AcquireContext());
    ASSERT_TRUE(engine.CSPGetSignerCert(Serial("alice").c_str()));
    const BYTE content[] = {'a', 'b', 0, 'c', 'd'};
    DWORD length = 0;
    CMallocPtr<BYTE> message(engine.CSPPKCS7Data(content, sizeof content, &length));
    ASSERT_TRUE(message) << LastError();
    std::string serial = Serial("ca");
    ASSERT_TRUE(engine.GetIssuerCert(&serial[0]));
    // The length field says 5, while text read as a C string ends at the zero byte after "ab". The
    // field is what tells a caller that more bytes follow.
    EXPECT_EQ(Take(engine.CSPVerifyPKCS7(message.get(), length)), "A:00000005ab");

    // Without an issuer the message itself still verifies, and the check refuses.
    engine.FreeIssuerCert();
    // On failure the engine returns null; CImplementCSP is the layer that answers "E:1000".
    EXPECT_EQ(engine.CSPVerifyPKCS7(message.get(), length), nullptr);
    EXPECT_EQ(LastError(), "CSPVerifyPKCS7, Issuer Cert is NULL!");
}

TEST_F(Pkcs7, LengthFieldGrowsPastEightDigits) {
    if (conformance::UnderWine())
        GTEST_SKIP() << "100 MB through Wine's message code is slow";
    CCryptoCSP engine;
    ASSERT_TRUE(engine.AcquireContext());
    ASSERT_TRUE(engine.CSPGetSignerCert(Serial("alice").c_str()));
    // 100000000 is the smallest size with nine digits. Eight is only a minimum width, so the field
    // becomes one digit longer and the content starts at index 11, not 10.
    const std::string content(100000000, 'z');
    DWORD length = 0;
    CMallocPtr<BYTE> message(engine.CSPPKCS7Data(reinterpret_cast<const BYTE*>(content.data()),
                                                 DWORD(content.size()), &length));
    ASSERT_TRUE(message) << LastError();
    std::string serial = Serial("ca");
    ASSERT_TRUE(engine.GetIssuerCert(&serial[0]));
    const std::string text = Take(engine.CSPVerifyPKCS7(message.get(), length));
    EXPECT_EQ(text.size(), 2 + 9 + content.size());
    EXPECT_EQ(text.substr(0, 11), "A:100000000");
    EXPECT_EQ(text.compare(11, std::string::npos, content), 0);
}

// Signs with GetSignature and hands the hexadecimal part back to VerifySignature on the same
// m_csp, so both use the hash algorithm set last.
class RawVerification : public Pkcs7 {
  protected:
    // The hexadecimal part of a GetSignature result over data.
    std::string SignatureOf(const std::string& data) {
        m_csp->SetSignData(data.c_str());
        const std::string text = Take(m_csp->GetSignature());
        EXPECT_TRUE(StartsWith(text, "US65001:")) << text << LastError();
        // The hexadecimal digits begin at index 16: the eight characters of "US65001:" and eight
        // more stand before them.
        return text.size() > 16 ? text.substr(16) : "";
    }
    std::string Verify(const std::string& data, const std::string& sig, const std::string& cert) {
        return Take(m_csp->VerifySignature(data.c_str(), sig.c_str(), cert.c_str()));
    }
};

TEST_F(RawVerification, SignatureOfGetSignatureVerifies) {
    const std::string cert = Fixture("alice.b64");
    for (const char* name : {"sha1", "md5"}) {
        SCOPED_TRACE(name);
        m_csp->SetHashAlgorithm(name);
        const std::string data = "raw \xE6\x95\xB0\xE6\x8D\xAE";
        const std::string sig = SignatureOf(data);
        EXPECT_EQ(Verify(data, sig, cert), "A:0000");
        // An extra digit (odd length) is ignored.
        EXPECT_EQ(Verify(data, sig + "7", cert), "A:0000");

        std::string changedData = data;
        // Flips the lowest bit of the first byte, 'r' to 's', so the length stays the same and
        // only the hash differs.
        changedData[0] ^= 1;
        EXPECT_EQ(Verify(changedData, sig, cert), "E:1000");
        EXPECT_REPORT("CSPVerifySignature, CryptVerifySignature fialed, last error = 0x80090006");
        std::string changedSig = sig;
        // Always a different digit, and still a hexadecimal one, so the text decodes and the
        // refusal comes from the signature check itself.
        changedSig[100] = changedSig[100] == '0' ? '1' : '0';
        EXPECT_EQ(Verify(data, changedSig, cert), "E:1000");
        EXPECT_REPORT("CSPVerifySignature, CryptVerifySignature fialed, last error = 0x80090006");
    }
}

TEST_F(RawVerification, Failures) {
    const std::string cert = Fixture("alice.b64");
    const std::string sig = SignatureOf("data");
    // Each row spoils one argument, so the report names the step that stopped: decoding the
    // hexadecimal signature, decoding the base64 certificate, or parsing it. A single "0" is an
    // odd digit that is dropped, which leaves nothing, as with the empty text.
    const struct {
        std::string sig, cert, report;
    } cases[] = {
        {"", cert, "CSPVerifySignature, hex2Byte fialed!"},
        {"0", cert, "CSPVerifySignature, hex2Byte fialed!"},
        {"0G" + sig, cert, "CSPVerifySignature, hex2Byte fialed!"},
        {sig, "not base64!", "GetVerifyKeyFromCert, b64decode failed!"},
        {sig,
         "MAMCAQA=", "GetVerifyKeyFromCert, CertCreateCertificateContext failed, last error = 0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EQ(Verify("data", c.sig, c.cert), "E:1000");
        EXPECT_REPORT(c.report);
    }
    // Called directly because Verify takes std::string, which cannot be built from null.
    EXPECT_EQ(Take(m_csp->VerifySignature("data", nullptr, cert.c_str())), "E:1000");
    EXPECT_EQ(LastError(), "CSPVerifySignature, The parameter(s) is not valid!");
    // The default provider has no SM3.
    m_csp->SetHashAlgorithm("sm3");
    EXPECT_EQ(Verify("data", sig, cert), "E:1000");
    EXPECT_REPORT("CSPVerifySignature, CryptCreateHash fialed, last error = 0x");
}

}  // namespace

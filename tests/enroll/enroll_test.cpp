// CreateX509ReqData's parameter rules (kept values after invalid ones, names cut at 259, empty
// names, parameters kept by a failed request), the key pair a request leaves in its container,
// ImportCertData's silent failures, and the SM2 signature value. On the Windows build the RSA
// request runs on Wine's CryptoAPI up to the encoder Wine lacks.
#include <cstdlib>
#include <memory>
#include <string>

#include "conformance.h"
#include "enroll/sm2_signature.h"
#include "operations/implement_csp.h"
#include "report/error_report.h"

namespace {

const char kRsaCsp[] = "Microsoft Enhanced Cryptographic Provider v1.0";
const char kSm2Csp[] = "Quillmark SM2 Cryptographic Service Provider";
const WCHAR kRsaCspW[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
const WCHAR kSm2CspW[] = L"Quillmark SM2 Cryptographic Service Provider";

std::string Take(char* text) {
    std::string s = text != nullptr ? text : "(null)";
    std::free(text);
    return s;
}

std::string LastError() {
    return Take(GetLastErrorText());
}

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// The bits of the container's key pair of keySpec, 0 when it has none.
DWORD KeyBits(const WCHAR* csp, const std::wstring& container, DWORD keySpec) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, container.c_str(), csp, PROV_RSA_FULL, 0))
        return 0;
    HCRYPTKEY key = 0;
    DWORD bits = 0, size = sizeof bits;
    if (CryptGetUserKey(prov, keySpec, &key)) {
        if (!CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0))
            bits = 0;
        CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
    return bits;
}

void DeleteContainer(const WCHAR* csp, const std::wstring& container) {
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container.c_str(), csp, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
}

class Enroll : public testing::Test {
  protected:
    std::unique_ptr<CImplementCSP> ops_ = std::make_unique<CImplementCSP>();
    CEnrollCSP& params() { return ops_->m_requestParams; }
    std::string Request(const char* csp, const std::string& container, int spec, int type,
                        const char* subject) {
        return Take(ops_->CreateX509ReqData(csp, container.c_str(), spec, type, subject));
    }
};

// Invalid key specs and types leave the stored values; every call stores its names, and a
// request that fails keeps them for the import.
TEST_F(Enroll, InvalidValuesKeepTheStoredOnes) {
    const std::string box = "quill-enroll-defaults";
    DeleteContainer(kRsaCspW, Wide(box));
    const std::string first = Request(kRsaCsp, box, 3, 7, "CN=Alice");
    EXPECT_EQ(params().m_dwKeySpec, 1u);
    EXPECT_EQ(params().m_dwKeyType, 0u);
    // A 1024-bit exchange key, whether the request then succeeds (our layer) or stops at the
    // request encoder Wine lacks.
    EXPECT_EQ(KeyBits(kRsaCspW, Wide(box), AT_KEYEXCHANGE), 1024u);
    if (conformance::UnderWine()) {
        EXPECT_EQ(first, "E:1000");
        EXPECT_EQ(LastError().rfind("CryptSignAndEncodeCertificate failed", 0), 0u);
    } else {
        EXPECT_EQ(first.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n"),
                  std::string::npos);
    }
    DeleteContainer(kRsaCspW, Wide(box));

    // A provider that does not exist: the request fails, the values of the call stay.
    EXPECT_EQ(Request("No Such CSP", "kept", 2, 1, "CN=x"), "E:1000");
    EXPECT_EQ(LastError().rfind("CryptAcquireContext failed", 0), 0u);
    EXPECT_EQ(std::wstring(params().m_wszProvider), L"No Such CSP");
    EXPECT_EQ(std::wstring(params().m_wszContainer), L"kept");
    EXPECT_EQ(params().m_dwKeySpec, 2u);
    EXPECT_EQ(params().m_dwKeyType, 1u);
    Request("No Such CSP", "kept", 0, 5, "CN=x");
    EXPECT_EQ(params().m_dwKeySpec, 2u);
    EXPECT_EQ(params().m_dwKeyType, 1u);
    Request("No Such CSP", "kept", -1, -2, "CN=x");
    EXPECT_EQ(params().m_dwKeySpec, 2u);
    EXPECT_EQ(params().m_dwKeyType, 1u);
}

TEST_F(Enroll, NamesAreCutAt259AndEmptyNamesStoredAsSuch) {
    const std::string longName(300, 'n');
    Request(longName.c_str(), longName, 1, 0, "CN=x");
    EXPECT_EQ(std::wstring(params().m_wszProvider), std::wstring(259, L'n'));
    EXPECT_EQ(std::wstring(params().m_wszContainer), std::wstring(259, L'n'));
    Request("", "", 1, 0, "CN=a,XX=b");  // a subject refused before any key is made
    EXPECT_EQ(params().m_wszProvider[0], 0);
    EXPECT_EQ(params().m_wszContainer[0], 0);
    // Non-ASCII names arrive as UTF-8 and are kept as wide text.
    Request("CSP \xe4\xb8\xad", "box", 1, 0, "CN=x");
    EXPECT_EQ(std::wstring(params().m_wszProvider), L"CSP \x4E2D");
}

// A subject the name encoder rejects creates no key and no container (RSA).
TEST_F(Enroll, RejectedRsaSubjectCreatesNoKey) {
    const std::string box = "quill-enroll-bad-subject";
    DeleteContainer(kRsaCspW, Wide(box));
    EXPECT_EQ(Request(kRsaCsp, box, 1, 0, "CN=a,XX=b"), "E:1000");
    EXPECT_EQ(LastError().rfind("CertStrToName failed", 0), 0u);
    HCRYPTPROV prov = 0;
    EXPECT_FALSE(CryptAcquireContextW(&prov, Wide(box).c_str(), kRsaCspW, PROV_RSA_FULL, 0))
        << "no container was made";
}

// After a request of key spec 2 and key type 2, one of key spec 0 and type 5 makes an SM2
// signature key again.
TEST_F(Enroll, Sm2SignatureKeyAfterInvalidValues) {
    SKIP_ON_WINE("Wine has no SM2 provider");
    const std::string box = "quill-enroll-sm2";
    DeleteContainer(kSm2CspW, Wide(box));
    ASSERT_NE(Request(kSm2Csp, box, 2, 2, "Alice"), "E:1000") << LastError();
    DeleteContainer(kSm2CspW, Wide(box));
    ASSERT_NE(Request(kSm2Csp, box, 0, 5, "Alice"), "E:1000") << LastError();
    EXPECT_EQ(KeyBits(kSm2CspW, Wide(box), AT_SIGNATURE), 256u);
    EXPECT_EQ(KeyBits(kSm2CspW, Wide(box), AT_KEYEXCHANGE), 0u);
    DeleteContainer(kSm2CspW, Wide(box));
}

// Text that is empty or not base64 fails without a report.
TEST_F(Enroll, ImportOfNonBase64TextLeavesTheLastReport) {
    ReportError("earlier", "report");
    for (const char* text : {"", "not base64!", "QQ==QUJD", "QUJ", "a-b_"}) {
        EXPECT_EQ(Take(ops_->ImportCertData(text)), "E:1000") << text;
        EXPECT_EQ(LastError(), "earlier, report") << text;
    }
}

// ---- The SM2 signature value -----------------------------------------------------------------

std::string Hex(const BYTE* b, int n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s.push_back(kDigits[b[i] >> 4]);
        s.push_back(kDigits[b[i] & 15]);
    }
    return s;
}

TEST(Sm2SignatureValue, DerOfRAndSMostSignificantFirst) {
    BYTE signature[64] = {};
    for (int i = 0; i < 64; ++i)
        signature[i] = static_cast<BYTE>(i + 1);
    signature[31] = 0x9A;  // r's top byte: needs a leading 00
    signature[63] = 0x10;  // s's top byte: does not
    BYTE value[kSm2SignatureBuffer] = {};
    ASSERT_EQ(Sm2SignatureValue(signature, 64, value), 71);
    const std::string hex = Hex(value, 71);
    EXPECT_EQ(hex.substr(0, 12), "30450221009A");
    EXPECT_EQ(hex.substr(12, 4), "1F1E");  // then r's bytes 30, 29, ...
    EXPECT_EQ(hex.substr(2 * 37, 6), "022010");
}

// An r or s below 2^248 (one signature in 128) has a zero top byte: DER readers refuse the value
// unless its leading zeros are dropped, and the sign byte must then follow the new top byte.
TEST(Sm2SignatureValue, LeadingZeroBytesAreDropped) {
    struct Case {
        BYTE r31, r30, s31, s30;  // the top two bytes of r and s
        const char* prefix;       // SEQUENCE, then r's INTEGER header and first value bytes
        int length;
    };
    const Case cases[] = {
        {0x00, 0x7F, 0x10, 0x01, "3043021F7F", 69},    // r one byte shorter
        {0x00, 0x80, 0x10, 0x01, "304402200080", 70},  // its new top byte needs the 0x00
        {0x00, 0x00, 0x80, 0x01, "3043021E3D", 69},    // two zero bytes, s padded
        {0x00, 0x90, 0x00, 0x05, "304302200090", 69},  // both short, r padded
    };
    for (const Case& c : cases) {
        BYTE signature[64], value[kSm2SignatureBuffer] = {};
        for (int i = 0; i < 64; ++i)
            signature[i] = static_cast<BYTE>(0x20 + i % 32);
        signature[31] = c.r31, signature[30] = c.r30, signature[63] = c.s31, signature[62] = c.s30;
        SCOPED_TRACE(c.prefix);
        ASSERT_EQ(Sm2SignatureValue(signature, 64, value), c.length);
        const std::string hex = Hex(value, c.length);
        EXPECT_EQ(hex.substr(0, std::string(c.prefix).size()), c.prefix);
        // Each INTEGER's length matches what follows it, and s ends the SEQUENCE.
        const size_t rLength = value[3];
        ASSERT_EQ(value[4 + rLength], 0x02);
        EXPECT_EQ(4 + rLength + 2 + value[5 + rLength], size_t(c.length));
        EXPECT_EQ(value[c.length - 1], 0x20);  // s's least significant byte is last
    }
}

TEST(Sm2SignatureValue, CancelledAndMalformedSignaturesAreRefused) {
    BYTE zeros[64] = {}, value[kSm2SignatureBuffer] = {};
    EXPECT_EQ(Sm2SignatureValue(zeros, 64, value), 0);
    EXPECT_EQ(LastError(), "CreateX509ReqData, User Cancel");
    ReportError("earlier", nullptr);
    EXPECT_EQ(Sm2SignatureValue(zeros, 0, value), 0);
    EXPECT_EQ(LastError(), "CreateX509ReqData, User Cancel");
    BYTE shortOne[63] = {1};
    EXPECT_EQ(Sm2SignatureValue(shortOne, 63, value), 0);
    EXPECT_EQ(LastError(), "CreateX509ReqData, The SM2 signature is not 64 bytes long!");
}

}  // namespace

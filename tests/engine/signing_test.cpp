// Raw signatures through the real CryptoAPI: the signer is found by serial number in "MY" (or
// "ORVEN" for SM3), signs through its own provider and container, and the "UD", "US" and "UF"
// texts carry signatures that verify without the code under test. Also the engine's lookups and
// every report of the signing path that a real provider can reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "engine/crypto_csp.h"
#include "engine_fixture.h"
#include "report/error_report.h"
#include "operations/implement_csp.h"

using enginetest::CStoreFixture;
using enginetest::Fixture;
using enginetest::FixturePath;
using enginetest::LastError;
using enginetest::Serial;
using enginetest::StartsWith;
using enginetest::Take;
using enginetest::VerifiedIndependently;

namespace {

// The parts of a "UD" text: data and signature text, checked against their length fields.
struct SignedData {
    std::string data;
    std::string signature;
};

bool ParseLength(const std::string& text, size_t at, size_t* value) {
    if (text.size() < at + 8)
        return false;
    *value = std::stoul(text.substr(at, 8));
    return true;
}

testing::AssertionResult ParseUd(const std::string& text, SignedData* out) {
    if (!StartsWith(text, "UD65001:"))
        return testing::AssertionFailure() << text;
    size_t dataLength = 0, sigLength = 0;
    if (!ParseLength(text, 8, &dataLength))
        return testing::AssertionFailure() << text;
    out->data = text.substr(16, dataLength);
    if (!ParseLength(text, 16 + dataLength, &sigLength))
        return testing::AssertionFailure() << text;
    out->signature = text.substr(24 + dataLength);
    if (out->signature.size() != sigLength)
        return testing::AssertionFailure() << "length " << text;
    return testing::AssertionSuccess();
}

// The signature text of a "US" or "UF" text.
testing::AssertionResult ParseShort(const std::string& text, const std::string& tag,
                                    std::string* signature) {
    size_t length = 0;
    if (!StartsWith(text, tag + "65001:") || !ParseLength(text, 8, &length))
        return testing::AssertionFailure() << text;
    *signature = text.substr(16);
    if (signature->size() != length)
        return testing::AssertionFailure() << "length " << text;
    return testing::AssertionSuccess();
}

class Signing : public CStoreFixture {
  protected:
    void SetUp() override {
        ImportPfx(L"MY", "alice");
        m_csp->SetCN(Serial("alice").c_str());
    }

    std::string TempFile(const std::string& name, const std::string& contents) {
        const std::string path = std::string(QUILL_ENGINE_FIXTURES) + "/../" + name;
        FILE* f = std::fopen(enginetest::NativePath(path).c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            std::fwrite(contents.data(), 1, contents.size(), f);
            std::fclose(f);
        }
        return enginetest::NativePath(path);
    }

    std::unique_ptr<CImplementCSP> m_csp = std::make_unique<CImplementCSP>();
};

TEST_F(Signing, SignDataGivesUdTextWithVerifiableRsaSignature) {
    // Wine's Enhanced provider, like Windows', has no SHA-256.
    const std::string names[] = {"sha1", "md5", "sha256"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        if (name == "sha256" && conformance::UnderWine())
            continue;
        m_csp->SetHashAlgorithm(name.c_str());
        const std::string data = "hello, \xE4\xB8\x96\xE7\x95\x8C";  // multi-byte UTF-8
        m_csp->SetSignData(data.c_str());
        SignedData parts;
        const std::string text = Take(m_csp->GetSignData());
        ASSERT_TRUE(ParseUd(text, &parts));
        EXPECT_EQ(parts.data, data);
        EXPECT_EQ(text.substr(8, 8), "00000013");  // bytes, not characters
        EXPECT_EQ(parts.signature.size(), 512u);   // RSA-2048, two digits per byte
        EXPECT_EQ(parts.signature.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_TRUE(VerifiedIndependently("alice", m_csp->m_hashAlgorithm, data, parts.signature));
    }
}

// SignData as a script string sets it (length bytes, no terminator) and as the browser reads it
// back (written into the caller's memory): the same texts, limits and failures as the terminated
// value and the heap text.
namespace browsermemory {
namespace {
std::vector<std::pair<void*, size_t>> blocks;  // what Allocate handed out, in order
void* Allocate(size_t size) {
    void* block = std::malloc(size);
    blocks.emplace_back(block, size);
    return block;
}
}  // namespace
}  // namespace browsermemory

TEST_F(Signing, SignDataFromAStringIntoCallerMemory) {
    m_csp->SetHashAlgorithm("sha1");
    const std::string longest(599999, 'x');
    const std::string wide = std::string(599996, 'x') + "\xE4\xB8\x96";  // 599,999 bytes
    const struct {
        const char* name;
        std::string value;   // the string as script passes it
        std::string stored;  // the text it sets, empty when it sets none
        const char* error;   // LastError when the text is refused
    } cases[] = {
        {"short", "hello", "hello", nullptr},
        {"longest", longest, longest, nullptr},
        {"multi-byte at the limit", wide, wide, nullptr},
        {"a byte too long", longest + "y", "", "Signed data length exceeds system limits!"},
        {"multi-byte past the limit", wide + "\xC3\xA9", "",
         "Signed data length exceeds system limits!"},
        {"cut by a zero within the limit", longest + std::string("\0tail", 5), longest, nullptr},
        {"cut by a zero far from its end", "ab" + std::string(1, '\0') + longest, "ab", nullptr},
        {"zero first", std::string(1, '\0') + "abc", "", "Signed data can not be empty!"},
        {"empty", "", "", "Signed data can not be empty!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the string's bytes, in a block of their own: nothing past them is read.
        std::unique_ptr<char[]> value(new char[c.value.size()]);
        std::copy(c.value.begin(), c.value.end(), value.get());
        m_csp->SetSignData(value.get(), c.value.size());
        EXPECT_EQ(std::string(m_csp->m_signData), c.stored);
        const std::string heapText = Take(m_csp->GetSignData());
        const std::string heapError = LastError();

        browsermemory::blocks.clear();
        size_t length = 0;
        char* text = m_csp->GetSignData(browsermemory::Allocate, &length);
        ASSERT_NE(text, nullptr);
        ASSERT_EQ(browsermemory::blocks.size(), 1u);
        EXPECT_EQ(browsermemory::blocks[0], std::make_pair(static_cast<void*>(text), length + 1));
        const std::string browserText(text, length);
        EXPECT_EQ(text[length], '\0');
        std::free(text);
        EXPECT_EQ(browserText, heapText);  // RSA signatures are deterministic: byte for byte
        if (c.error != nullptr) {
            EXPECT_EQ(browserText, "E:1000");
            EXPECT_EQ(LastError(), std::string("GetSignData, ") + c.error);
            EXPECT_EQ(heapError, LastError());
            continue;
        }
        SignedData parts;
        ASSERT_TRUE(ParseUd(browserText, &parts));
        EXPECT_EQ(parts.data, c.stored);
        EXPECT_TRUE(VerifiedIndependently("alice", CALG_SHA1, c.stored, parts.signature));
    }

    // A failed sign is also written into the caller's memory; no memory, no text.
    m_csp->SetSignData("data", 4);
    m_csp->SetCN("0123");
    browsermemory::blocks.clear();
    size_t length = 0;
    char* text = m_csp->GetSignData(browsermemory::Allocate, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, length), "E:1000");
    EXPECT_EQ(browsermemory::blocks.size(), 1u);
    std::free(text);
    EXPECT_EQ(LastError(), "CSPGetSignerCert, Signer cert not found!");
    // No memory for the signed text: the same failure as on the heap.
    m_csp->SetCN(Serial("alice").c_str());
    text = m_csp->GetSignData([](size_t size) { return size > 100 ? nullptr : std::malloc(size); },
                              &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, length), "E:1000");
    std::free(text);
    EXPECT_EQ(LastError(), "GetSignData, malloc failed!");
    EXPECT_EQ(m_csp->GetSignData([](size_t) -> void* { return nullptr; }, &length), nullptr);
}

TEST_F(Signing, SignatureAndSignFileGiveTheirTexts) {
    m_csp->SetSignData("signature only");
    std::string sig;
    ASSERT_TRUE(ParseShort(Take(m_csp->GetSignature()), "US", &sig));
    EXPECT_TRUE(VerifiedIndependently("alice", CALG_SHA1, "signature only", sig));

    std::string contents("file\0with zero\r\n", 16);
    m_csp->SetSignFile(TempFile("signing_file.bin", contents).c_str());
    ASSERT_TRUE(ParseShort(Take(m_csp->GetSignFile()), "UF", &sig));
    EXPECT_TRUE(VerifiedIndependently("alice", CALG_SHA1, contents, sig));
}

TEST_F(Signing, SignFileFailures) {
    m_csp->SetSignFile(TempFile("signing_empty.bin", "").c_str());
    EXPECT_EQ(Take(m_csp->GetSignFile()), "E:1000");
    EXPECT_EQ(LastError(), "Sign, Signed data can not be empty!");

    m_csp->SetSignFile(FixturePath("no-such-file.bin").c_str());
    EXPECT_EQ(Take(m_csp->GetSignFile()), "E:1000");
    EXPECT_REPORT("GetSignFile, fopen failed!, last error = 0x2");

    // A directory is no file to sign: Windows refuses to open it with ERROR_ACCESS_DENIED.
    m_csp->SetSignFile(enginetest::NativePath(QUILL_ENGINE_FIXTURES).c_str());
    EXPECT_EQ(Take(m_csp->GetSignFile()), "E:1000");
    EXPECT_REPORT("GetSignFile, fopen failed!, last error = 0x5");
}

// A file of several pieces (the file is hashed a piece at a time) signs as its whole contents.
TEST_F(Signing, SignFileOfSeveralPieces) {
    std::string contents(5 * (1 << 19) + 7, '\0');  // two and a half pieces
    for (size_t i = 0; i < contents.size(); ++i)
        contents[i] = char(i * 131 + i / 4096);
    m_csp->SetSignFile(TempFile("signing_pieces.bin", contents).c_str());
    std::string sig;
    ASSERT_TRUE(ParseShort(Take(m_csp->GetSignFile()), "UF", &sig));
    EXPECT_TRUE(VerifiedIndependently("alice", CALG_SHA1, contents, sig));
}

#ifndef _WIN32
// A FIFO without a writer is refused at once instead of blocking the caller. Should the open
// block, a watchdog opens the writing end after a few seconds, so the test ends and fails.
TEST_F(Signing, SignFileRefusesAFifoWithoutWaiting) {
    const std::string fifo = std::string(QUILL_ENGINE_FIXTURES) + "/../signing.fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 500 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done)
            return;
        ADD_FAILURE() << "GetSignFile blocked on a FIFO";
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    });
    m_csp->SetSignFile(fifo.c_str());
    const std::string result = Take(m_csp->GetSignFile());
    done = true;
    watchdog.join();
    EXPECT_EQ(result, "E:1000");
    EXPECT_REPORT("GetSignFile, fopen failed!, last error = 0x5");
    unlink(fifo.c_str());
}
#endif

// The engine signs data handed over in pieces; a source that fails part-way (a read error) fails
// the signature with its own report, and no signature of the pieces read so far comes back.
TEST_F(Signing, SignatureOverPiecesFailsWithTheSource) {
    class CPieces final : public CSignSource {
      public:
        explicit CPieces(bool failSecond) : m_failSecond(failSecond) {}
        int64_t Next(const BYTE** piece) override {
            static const BYTE kPiece[] = "piece";
            if (m_count++ == 1 && m_failSecond) {
                ReportError("GetSignFile", "fopen failed!");
                return -1;
            }
            *piece = kPiece;
            return m_count <= 2 ? 5 : 0;
        }

      private:
        bool m_failSecond;
        int m_count = 0;
    };
    CCryptoCSP engine;
    ASSERT_TRUE(engine.AcquireContext());
    ASSERT_TRUE(engine.CSPGetSignerCert(Serial("alice").c_str()));
    DWORD length = 0;
    CPieces whole(false);
    BYTE* signature = engine.CSPSignData(whole, &length);
    ASSERT_NE(signature, nullptr);
    std::vector<BYTE> bytes(signature, signature + length);
    std::free(signature);
    std::reverse(bytes.begin(), bytes.end());
    std::string hex;
    for (BYTE b : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", b);
        hex += digits;
    }
    EXPECT_TRUE(VerifiedIndependently("alice", CALG_SHA1, "piecepiece", hex));

    CPieces failing(true);
    length = 0;
    EXPECT_EQ(engine.CSPSignData(failing, &length), nullptr);
    EXPECT_EQ(LastError(), "GetSignFile, fopen failed!");
}

TEST_F(Signing, SignFileRefusesFilesOf2GiB) {
    // A sparse file: its size is 2 GiB, its blocks are not written.
    const std::string unixPath = std::string(QUILL_ENGINE_FIXTURES) + "/../signing_huge.bin";
    const std::string path = enginetest::NativePath(unixPath);
    TempFile("signing_huge.bin", "");
    std::error_code error;
    std::filesystem::resize_file(path, 0x80000000ull, error);
    if (error)
        GTEST_SKIP() << "cannot make a 2 GiB sparse file: " << error.message();
    m_csp->SetSignFile(path.c_str());
    EXPECT_EQ(Take(m_csp->GetSignFile()), "E:1000");
    EXPECT_EQ(LastError(), "GetSignFile, The file size exceeds system limits!");
    std::filesystem::remove(path, error);
}

TEST_F(Signing, SignerIsNamedByOddTextOrCertificate) {
    const std::string serial = Serial("alice");
    ASSERT_EQ(serial[0], '0');
    m_csp->SetSignData("x");
    m_csp->SetCN(serial.substr(1).c_str());  // odd length: padded with "0"
    EXPECT_TRUE(StartsWith(Take(m_csp->GetSignature()), "US65001:00000512"));
    m_csp->SetCN(Fixture("alice.b64").c_str());
    EXPECT_TRUE(StartsWith(Take(m_csp->GetSignature()), "US65001:00000512"));
}

TEST_F(Signing, SignerIsNamedInEitherCaseWithOrWithoutSeparators) {
    const std::string serial = Serial("alice");
    std::string upper = serial, colons, spaced;
    for (char& c : upper)
        c = char(toupper(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < upper.size(); i += 2) {
        colons += (i == 0 ? "" : ":") + upper.substr(i, 2);
        spaced += (i == 0 ? "" : " ") + serial.substr(i, 2);
    }
    m_csp->SetSignData("x");
    for (const std::string& cn : {upper, colons, spaced}) {
        SCOPED_TRACE(cn);
        m_csp->SetCN(cn.c_str());
        EXPECT_TRUE(StartsWith(Take(m_csp->GetSignature()), "US65001:00000512"));
        EXPECT_EQ(Take(m_csp->GetCN()), serial);  // read back as the store holds it
    }
}

TEST_F(Signing, SignerLookupFailures) {
    m_csp->SetSignData("x");
    const std::string cases[] = {"", "0123456789abcdef00", Serial("alice") + "-"};
    for (const std::string& cn : cases) {
        SCOPED_TRACE(cn);
        m_csp->SetCN(cn.c_str());
        EXPECT_EQ(Take(m_csp->GetSignData()), "E:1000");
        EXPECT_EQ(LastError(), "CSPGetSignerCert, Signer cert not found!");
    }
    // SM3 looks in "ORVEN" only.
    m_csp->SetCN(Serial("alice").c_str());
    m_csp->SetHashAlgorithm("sm3");
    EXPECT_EQ(Take(m_csp->GetSignData()), "E:1000");
    EXPECT_EQ(LastError(), "CSPGetSignerCert, Signer cert not found!");
}

TEST_F(Signing, FirstOfTwoCertificatesWithTheSameSerialSigns) {
    if (conformance::UnderWine())
        GTEST_SKIP() << "Wine's registry stores keep an order of their own";
    ASSERT_EQ(Serial("twin"), Serial("alice"));
    ImportPfx(L"MY", "twin");  // after alice: alice's key signs
    m_csp->SetSignData("twins");
    std::string sig;
    ASSERT_TRUE(ParseShort(Take(m_csp->GetSignature()), "US", &sig));
    EXPECT_TRUE(VerifiedIndependently("alice", CALG_SHA1, "twins", sig));
    EXPECT_FALSE(VerifiedIndependently("twin", CALG_SHA1, "twins", sig));
}

TEST_F(Signing, Sm3FindsTheSignerInOrven) {
    // An RSA certificate in "ORVEN" is found with SM3, and the RSA provider then refuses the hash:
    // the report comes from the signing step, past the lookup.
    ImportPfx(L"ORVEN", "stranger");
    m_csp->SetCN(Serial("stranger").c_str());
    m_csp->SetHashAlgorithm("sm3");
    m_csp->SetSignData("x");
    EXPECT_EQ(Take(m_csp->GetSignData()), "E:1000");
    EXPECT_REPORT("CSPSignData, CryptCreateHash failed!, last error = 0x");
}

TEST_F(Signing, Sm2SignatureIsDerAndVerifies) {
    if (conformance::UnderWine())
        GTEST_SKIP() << "Wine has no SM2 provider";
    ASSERT_NO_FATAL_FAILURE(ImportPfx(L"ORVEN", "sm2alice"));
    m_csp->SetCN(Serial("sm2alice").c_str());
    m_csp->SetHashAlgorithm("sm3");
    for (int i = 0; i < 64; ++i) {  // r and s vary: every padding case turns up
        const std::string data = "sm2 data " + std::to_string(i);
        m_csp->SetSignData(data.c_str());
        SignedData parts;
        ASSERT_TRUE(ParseUd(Take(m_csp->GetSignData()), &parts));
        const size_t n = parts.signature.size();
        // r and s in their DER form: 70 to 72 bytes, shorter when one starts with a zero byte.
        EXPECT_TRUE(n % 2 == 0 && n >= 16 && n <= 144) << parts.signature;
        EXPECT_TRUE(StartsWith(parts.signature, "30")) << parts.signature;
        EXPECT_TRUE(VerifiedIndependently("sm2alice", CALG_SM3, data, parts.signature))
            << parts.signature;
    }
    // SM2 keys are not in "MY": with SHA-1 the signer is not found.
    m_csp->SetHashAlgorithm("sha1");
    EXPECT_EQ(Take(m_csp->GetSignData()), "E:1000");
    EXPECT_EQ(LastError(), "CSPGetSignerCert, Signer cert not found!");
}

TEST_F(Signing, KeySpecFallsBackToTheKeyTheContainerHolds) {
    // The property names the signature key; the container holds only the exchange key.
    std::wstring provider;
    const std::wstring container = KeyContainer(L"MY", "alice", &provider);
    ASSERT_FALSE(container.empty());
    SetKeyProvInfo(L"MY", "alice", container.c_str(), provider.c_str(), AT_SIGNATURE);
    m_csp->SetSignData("fallback");
    std::string sig;
    ASSERT_TRUE(ParseShort(Take(m_csp->GetSignature()), "US", &sig)) << LastError();
    EXPECT_TRUE(VerifiedIndependently("alice", CALG_SHA1, "fallback", sig));
}

TEST_F(Signing, SigningStepReports) {
    m_csp->SetSignData("x");
    // A certificate without a private key.
    AddCert(L"MY", "serial40");
    m_csp->SetCN(Serial("serial40").c_str());
    EXPECT_EQ(Take(m_csp->GetSignData()), "E:1000");
    EXPECT_REPORT(
        "CSPSignData, CertGetCertificateContextProperty failed!, last error = 0x80092004");

    // A key-provider property naming a container that does not exist.
    SetKeyProvInfo(L"MY", "alice", L"quill-engine-signing-missing", enginetest::kRsaProvider,
                   AT_KEYEXCHANGE);
    m_csp->SetCN(Serial("alice").c_str());
    EXPECT_EQ(Take(m_csp->GetSignData()), "E:1000");
    EXPECT_REPORT("CSPSignData, CryptAcquireContext failed!, last error = 0x80090016");
}

TEST(Engine, LookupsWithoutWhatTheyNeed) {
    CCryptoCSP engine;
    EXPECT_EQ(engine.CSPGetSignerCert("00"), 0);
    EXPECT_EQ(LastError(), "m_hCryptProv is NULL!");
    EXPECT_EQ(engine.GetIssuerCert(nullptr), 0);
    EXPECT_EQ(LastError(), "Issuer Cert Serial Number is NULL!");
    char serial[] = "00";
    EXPECT_EQ(engine.GetIssuerCertFromStore(nullptr, serial), nullptr);
    EXPECT_EQ(LastError(), "GetIssuerCertFromStore, The parameter(s) is invalid");
    EXPECT_EQ(engine.GetVerifyKeyFromCert("MA=="), HCRYPTKEY(0));
    EXPECT_EQ(LastError(), "m_hCryptProv is NULL!");
}

TEST(Engine, AcquiresTheDefaultContextAndReleasesIt) {
    CCryptoCSP engine;
    EXPECT_EQ(engine.GetHashAlgid(), ALG_ID(CALG_SHA1));
    ASSERT_TRUE(engine.AcquireContext()) << LastError();
    EXPECT_NE(engine.Provider(), HCRYPTPROV(0));
    engine.ReleaseContext();
    EXPECT_EQ(engine.Provider(), HCRYPTPROV(0));
}

}  // namespace

// The certificate lists and signer queries over the real CryptoAPI: certificates are put into the
// user's "MY" and "ORVEN" stores with CryptoAPI calls, with or without a key-provider property,
// listed through CCryptoCSP and CImplementCSP, and removed again. Under Wine the program runs in a
// copy of the run's prefix (private_prefix.sh), whose stores may hold what other programs put
// there, so only this program's own entries (serial numbers starting 4837) are compared, and as a
// set: Wine's registry stores keep an order of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "conformance.h"
#include "engine/algorithms.h"
#include "engine/crypto_csp.h"
#include "engine/crypto_handles.h"
#include "report/error_report.h"
#include "operations/implement_csp.h"
#include "util/encodings.h"

namespace {

const WCHAR kMsEnhanced[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
const WCHAR kTokenCsp[] = L"Quill Test Token CSP";

// The list entries of the fixtures (see make_fixtures.sh).
const char kAlice[] = "CN=Alice,4837a1;";
const char kBob[] = "CN=Bob 张伟,4837b2;";
const char kNoCn[] = ",4837d4;";
const char kComma[] = "CN=\"Smith,4837e5;";
const char kOrven[] = "CN=Orven User,4837f6;";

std::string FixturePath(const std::string& name) {
    std::string path = std::string(QUILL_LISTING_FIXTURES) + "/" + name + ".der";
    // Under Wine the Unix file system is drive Z:.
    return conformance::OnPosixLayer() ? path : "Z:" + path;
}

std::vector<BYTE> ReadFixture(const std::string& name) {
    std::ifstream in(FixturePath(name), std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes over a result text of the C runtime heap.
std::string Take(char* text) {
    if (text == nullptr)
        return "(null)";
    std::string s(text);
    std::free(text);
    return s;
}

std::string LastError() {
    return Take(GetLastErrorText());
}

// This program's entries of a list text, sorted.
std::vector<std::string> OwnEntries(const std::string& list) {
    std::vector<std::string> own;
    size_t start = 0;
    for (size_t end; (end = list.find(';', start)) != std::string::npos; start = end + 1) {
        const std::string entry = list.substr(start, end - start + 1);
        const size_t comma = entry.rfind(',');
        if (comma != std::string::npos && entry.compare(comma + 1, 4, "4837") == 0) {
            own.push_back(entry);
        }
    }
    std::sort(own.begin(), own.end());
    return own;
}

// On our own layer the stores hold exactly what this program put there, in insertion order; under
// Wine the program's own entries are compared as a set.
void ExpectList(const std::string& list, std::vector<std::string> expected) {
    if (conformance::OnPosixLayer()) {
        std::string whole;
        for (const std::string& e : expected)
            whole += e;
        EXPECT_EQ(list, whole);
    } else {
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(OwnEntries(list), expected) << list;
    }
}

// Wine writes the deletions from a system store out only when asked to; Windows and our layer
// write every change at once.
void CommitDeletions(HCERTSTORE store) {
#ifdef _WIN32
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
#else
    (void)store;
#endif
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

class Listing : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const Added& a : m_added) {
            CStoreHandle store(CertOpenSystemStoreW(0, a.store));
            PCCERT_CONTEXT cert = nullptr;
            while ((cert = CertEnumCertificatesInStore(store.get(), cert)) != nullptr) {
                if (cert->cbCertEncoded == a.der.size() &&
                    std::memcmp(cert->pbCertEncoded, a.der.data(), a.der.size()) == 0)
                    break;
            }
            EXPECT_NE(cert, nullptr) << "added certificate no longer in its store";
            EXPECT_TRUE(cert == nullptr || CertDeleteCertificateFromStore(cert))
                << std::hex << static_cast<unsigned>(GetLastError());
            CommitDeletions(store.get());
        }
        m_added.clear();
    }

    // Adds the fixture certificate to the store, with a key-provider property naming provider
    // (none: a certificate without a private key).
    void Add(const WCHAR* store, const std::string& name, const WCHAR* provider) {
        const std::vector<BYTE> der = ReadFixture(name);
        ASSERT_FALSE(der.empty()) << FixturePath(name);
        const DWORD length = static_cast<DWORD>(der.size());
        m_added.push_back({store, der});

        CStoreHandle handle(CertOpenSystemStoreW(0, store));
        ASSERT_TRUE(handle) << "cannot open the store";
        PCCERT_CONTEXT added = nullptr;
        ASSERT_TRUE(CertAddEncodedCertificateToStore(handle.get(), X509_ASN_ENCODING, der.data(),
                                                     length, CERT_STORE_ADD_REPLACE_EXISTING,
                                                     &added))
            << std::hex << static_cast<unsigned>(GetLastError());
        // Freed before the store closes: Wine writes a system store out only when its last
        // reference goes.
        CCertContext cert(added);
        if (provider == nullptr)
            return;
        std::wstring container = L"quill-listing-test";
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = &container[0];
        info.pwszProvName = const_cast<WCHAR*>(provider);
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = AT_SIGNATURE;
        ASSERT_TRUE(
            CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
            << std::hex << static_cast<unsigned>(GetLastError());
    }

    // The stores most cases use: keys in two providers, one certificate without a key, one
    // certificate in both stores.
    void AddStandardStores() {
        Add(L"MY", "alice", kMsEnhanced);
        Add(L"MY", "bob", kTokenCsp);
        Add(L"MY", "nokey", nullptr);
        Add(L"MY", "nocn", kMsEnhanced);
        Add(L"MY", "comma", kTokenCsp);
        Add(L"ORVEN", "orven", kTokenCsp);
        Add(L"ORVEN", "alice", kMsEnhanced);
    }

    // An operation object naming the signer by serial number text, with the hash algorithm given.
    static std::unique_ptr<CImplementCSP> Operation(const char* serial, ALG_ID hash = CALG_SHA1) {
        auto op = std::make_unique<CImplementCSP>();
        std::snprintf(op->m_signerSerial, sizeof op->m_signerSerial, "%s", serial);
        op->m_hashAlgorithm = hash;
        return op;
    }

    struct Added {
        const WCHAR* store;
        std::vector<BYTE> der;
    };
    std::vector<Added> m_added;
};

// Both passes of the engine's listing over "MY": the size pass, the filled text.
std::string ListPersonal(CCryptoCSP& engine, BOOL filter) {
    DWORD size = 0;
    if (!engine.GetCertList(filter, nullptr, &size))
        return "(failed)";
    std::vector<char> text(size, '\0');
    if (!engine.GetCertList(filter, text.data(), &size))
        return "(failed)";
    EXPECT_EQ(std::strlen(text.data()) + 1, size) << "the size pass must count the text exactly";
    return text.data();
}

TEST_F(Listing, ListsOnlyCertificatesWithKeysAsCnAndSerial) {
    AddStandardStores();
    CCryptoCSP engine;
    ASSERT_TRUE(engine.AcquireContext());

    const std::string list = ListPersonal(engine, FALSE);
    // No key: not listed. No CN: the entry starts with ",". A CN holding a comma is rendered
    // quoted, so the entry keeps the quotation mark and ends at the comma.
    ExpectList(list, {kAlice, kBob, kNoCn, kComma});
    // The certificate without a key leaves its report behind, though the list succeeds.
    EXPECT_TRUE(StartsWith(LastError(),
                           "GetCertList, CertGetCertificateContextProperty failed!, "
                           "last error = 0x80092004"))
        << LastError();
}

TEST_F(Listing, CnPartIsCutAt512Characters) {
    // Rendered O=Bank, Description="CN=LLL...L": the CN part runs from the first "CN=" to the end
    // of the name (the closing quotation mark included) and is cut after 512 characters.
    Add(L"MY", "longcn", kMsEnhanced);
    CCryptoCSP engine;
    ASSERT_TRUE(engine.AcquireContext());
    ExpectList(ListPersonal(engine, FALSE), {"CN=" + std::string(509, 'L') + ",4837a9;"});
}

TEST_F(Listing, FillPassLeavesOutWhatDoesNotFit) {
    AddStandardStores();
    CCryptoCSP engine;
    ASSERT_TRUE(engine.AcquireContext());
    const std::string list = ListPersonal(engine, FALSE);
    const std::string first = list.substr(0, list.find(';') + 1);

    // Room for one entry and the terminator: the first entry is kept, the rest left out.
    std::vector<char> text(first.size() + 1, 'x');
    DWORD size = static_cast<DWORD>(text.size());
    ASSERT_EQ(engine.GetCertList(FALSE, text.data(), &size), 1);
    EXPECT_EQ(std::string(text.data()), first);

    // One byte less: the first entry is left out, and a later one that fits takes its place.
    size = static_cast<DWORD>(first.size());
    ASSERT_EQ(engine.GetCertList(FALSE, text.data(), &size), 1);
    EXPECT_LT(std::strlen(text.data()), first.size());
    EXPECT_NE(list.find(text.data()), std::string::npos);

    // Room for the terminator only: the empty text.
    size = 1;
    ASSERT_EQ(engine.GetCertList(FALSE, text.data(), &size), 1);
    EXPECT_STREQ(text.data(), "");

    // No room at all: not even the terminator is written.
    text[0] = 'x';
    size = 0;
    ASSERT_EQ(engine.GetCertList(FALSE, text.data(), &size), 1);
    EXPECT_EQ(text[0], 'x');
}

TEST_F(Listing, AllCertListIsPersonalStoreThenSm2Store) {
    AddStandardStores();
    CCryptoCSP engine;
    ASSERT_TRUE(engine.AcquireContext());
    ExpectList(Take(engine.GetAllCertList()), {kAlice, kBob, kNoCn, kComma, kOrven, kAlice});

    // The operation lists both stores whatever the hash algorithm.
    for (ALG_ID hash : {ALG_ID{CALG_SHA1}, CALG_SM3}) {
        ExpectList(Take(Operation("", hash)->getCertList()),
                   {kAlice, kBob, kNoCn, kComma, kOrven, kAlice});
    }
}

TEST_F(Listing, EmptyStoresGiveEmptyText) {
    if (!conformance::OnPosixLayer()) {
        GTEST_SKIP() << "under Wine \"MY\" and \"ORVEN\" start as the run's prefix left them";
    }
    auto op = Operation("");
    EXPECT_EQ(Take(op->getCertList()), "");
    EXPECT_EQ(Take(op->getProviderCertList(
                  "<providers><provider name=\"Microsoft Enhanced Cryptographic Provider v1.0\"/>"
                  "</providers>")),
              "");
}

TEST_F(Listing, ListingWithoutContextFails) {
    CCryptoCSP engine;
    DWORD size = 77;
    EXPECT_EQ(engine.GetCertList(FALSE, nullptr, &size), 0);
    EXPECT_EQ(LastError(), "m_hCryptProv is NULL!");
    EXPECT_EQ(size, 77u) << "a failed listing leaves the size alone";
    EXPECT_EQ(engine.GetSM2CertList(FALSE, nullptr, &size), 0);
    EXPECT_EQ(engine.GetAllCertList(), nullptr);
}

struct FilterCase {
    const char* what;
    const char* xml;
    std::vector<std::string> expected;
};

TEST_F(Listing, ProviderFilterListsPersonalStoreByProvider) {
    AddStandardStores();
    const FilterCase cases[] = {
        {"a name in other letter cases",
         "<providers><provider name=\"microsoft enhanced cryptographic provider "
         "v1.0\"/></providers>",
         {kAlice, kNoCn}},
        {"an element of another name between two provider elements, names upper-cased",
         "<providers><PROVIDER name=\"QUILL TEST TOKEN CSP\"/><other name=\"x\"/>"
         "<Provider name=\"Microsoft Enhanced Cryptographic Provider v1.0\"/></providers>",
         {kAlice, kBob, kNoCn, kComma}},
        {"the same provider twice",
         "<providers><provider name=\"Quill Test Token CSP\"/>"
         "<provider name=\"quill test token csp\"/></providers>",
         {kBob, kComma}},
        {"a declaration, a comment and element text around the providers",
         "<?xml version=\"1.0\"?>\n<!-- bank --><providers>\n  <provider name=\"Quill Test Token "
         "CSP\" id=\"7\">text</provider>\n</providers>",
         {kBob, kComma}},
        {"provider elements without a usable name",
         "<providers><provider/><provider name=\"\"/><provider name=\"No Such CSP\"/></providers>",
         {}},
        {"no provider elements", "<providers/>", {}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectList(Take(Operation("")->getProviderCertList(c.xml)), c.expected);
    }
}

TEST_F(Listing, ProviderXmlErrorsAreReported) {
    const struct {
        const char* xml;
        const char* report;  // prefix of the last-error message
    } cases[] = {
        {"<Providers><provider name=\"Quill Test Token CSP\"/></Providers>",
         "SetProvider, XML error \"providers\" not found."},
        {"<provider name=\"Quill Test Token CSP\"/>",
         "SetProvider, XML error \"providers\" not found."},
        {"<providers><provider name=\"Quill Test Token CSP\"></providers>",
         "SetProvider, XML parse failed, "},
        {"not xml at all", "SetProvider, XML parse failed, "},
        {"", "SetProvider, XML parse failed, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(Take(Operation("")->getProviderCertList(c.xml)), "E:1000");
        EXPECT_TRUE(StartsWith(LastError(), c.report)) << LastError();
    }
    // The parser's own description follows the fixed words.
    Take(Operation("")->getProviderCertList("not xml at all"));
    EXPECT_GT(LastError().size(), std::strlen("SetProvider, XML parse failed, "));
}

// Text that TinyXML would misread (it ends inside a UTF-8 sequence, held in a block of exactly
// its size) or recurse on without end fails as a parse failure before it is parsed.
TEST_F(Listing, HostileProviderXmlIsRefusedBeforeParsing) {
    const std::string truncated = "<?xml><providers name=\"\x9F\xE0";
    std::vector<char> exact(truncated.begin(), truncated.end());
    exact.push_back('\0');
    std::string deep = "<providers>";
    for (int i = 0; i < 20000; ++i)
        deep += "<a>";
    const struct {
        const char* xml;
        const char* report;
    } cases[] = {
        {exact.data(), "SetProvider, XML parse failed, Error document not UTF-8."},
        {deep.c_str(),
         "SetProvider, XML parse failed, Error elements nested deeper than 64 levels."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Take(Operation("")->getProviderCertList(c.xml)), "E:1000");
        EXPECT_EQ(LastError(), c.report);
    }
}

TEST_F(Listing, ProviderXmlErrorsGoToTheDebuggerOutput) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine sends the debugger output to its own debug channel";
#else
    // Our layer copies the debugger output to standard error when QUILLMARK_DEBUG is set.
    setenv("QUILLMARK_DEBUG", "1", 1);
    CCryptoCSP engine;
    testing::internal::CaptureStderr();
    engine.SetProvider("<providers><provider name=\"x\"></providers>");
    engine.SetProvider("<Providers/>");
    const std::string output = testing::internal::GetCapturedStderr();
    unsetenv("QUILLMARK_DEBUG");
    EXPECT_TRUE(StartsWith(output, "XML parse failed, ")) << output;
    EXPECT_NE(output.find("XML error \"providers\" not found."), std::string::npos) << output;
#endif
}

TEST_F(Listing, ProviderNamesAreFoldedCutAndKeptOnce) {
    CCryptoCSP engine;
    const std::string longName(300, 'Q');
    const std::string xml =
        "<providers><provider name=\"Microsoft Enhanced Cryptographic Provider v1.0\"/>"
        "<provider name=\"MICROSOFT ENHANCED CRYPTOGRAPHIC PROVIDER V1.0\"/>"
        "<provider name=\"" +
        longName + "\"/></providers>";
    ASSERT_EQ(engine.SetProvider(xml.c_str()), 1);
    ASSERT_EQ(engine.ProviderFilter().Count(), 2u);
    EXPECT_STREQ(engine.ProviderFilter().At(0).szName,
                 "microsoft enhanced cryptographic provider v1.0");
    EXPECT_EQ(std::string(engine.ProviderFilter().At(1).szName), std::string(254, 'q'));

    // A failed read leaves the list empty.
    EXPECT_EQ(engine.SetProvider("<Providers/>"), 0);
    EXPECT_EQ(engine.ProviderFilter().Count(), 0u);
}

TEST_F(Listing, SignerQueriesAnswerForTheCertificateNamedByCn) {
    AddStandardStores();
    auto alice = Operation("4837a1");
    EXPECT_EQ(Take(alice->getProviderName()), "Microsoft Enhanced Cryptographic Provider v1.0");
    EXPECT_EQ(Take(alice->getCertInfo()), "CN=Alice, OU=Retail, O=Bank, C=CN");

    const std::string base64 = Take(alice->SignCert());
    BYTE* der = nullptr;
    int length = 0;
    ASSERT_EQ(b64decode(base64.c_str(), &der, &length), 0);
    CMallocPtr<BYTE> owned(der);
    EXPECT_EQ(std::vector<BYTE>(der, der + length), ReadFixture("alice"));
    EXPECT_EQ(base64.find('\n'), 72u) << "a line feed after every 72 characters";

    EXPECT_EQ(Take(Operation("4837b2")->getCertInfo()), "CN=Bob 张伟, O=Bank");
    EXPECT_EQ(Take(Operation("4837b2")->getProviderName()), "Quill Test Token CSP");
    EXPECT_EQ(Take(Operation("4837e5")->getCertInfo()), "CN=\"Smith, John\", O=Bank");
}

TEST_F(Listing, SignerIsLookedUpInTheStoreOfTheHashAlgorithm) {
    AddStandardStores();
    EXPECT_EQ(Take(Operation("4837f6", CALG_SM3)->getCertInfo()), "CN=Orven User, O=Bank");
    EXPECT_EQ(Take(Operation("4837f6", CALG_SHA1)->getCertInfo()), "E:1000");
    EXPECT_EQ(LastError(), "CSPGetSignerCert, Signer cert not found!");
    EXPECT_EQ(Take(Operation("4837b2", CALG_SM3)->SignCert()), "E:1000");
    EXPECT_EQ(LastError(), "CSPGetSignerCert, Signer cert not found!");
}

TEST_F(Listing, SignerQueriesFailWithTheirReports) {
    AddStandardStores();
    // Either case names the certificate; what is not its serial number names none.
    EXPECT_EQ(Take(Operation("48:37:A1")->getCertInfo()), "CN=Alice, OU=Retail, O=Bank, C=CN");
    for (const char* serial : {"4837A1-", "", "ffff"}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(Take(Operation(serial)->getCertInfo()), "E:1000");
        EXPECT_EQ(LastError(), "CSPGetSignerCert, Signer cert not found!");
        EXPECT_EQ(Take(Operation(serial)->getProviderName()), "E:1000");
        EXPECT_EQ(Take(Operation(serial)->SignCert()), "E:1000");
    }
    // A certificate without a key has a subject but no provider.
    auto nokey = Operation("4837c3");
    EXPECT_EQ(Take(nokey->getCertInfo()), "CN=Nokey, O=Bank");
    EXPECT_EQ(Take(nokey->getProviderName()), "E:1000");
    EXPECT_TRUE(StartsWith(LastError(),
                           "getProviderName, CertGetCertificateContextProperty fialed, "
                           "last error = 0x80092004"))
        << LastError();
}

}  // namespace

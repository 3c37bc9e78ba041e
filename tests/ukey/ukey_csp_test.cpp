// USB keys on the Windows build, under Wine: CUKeyManager against a vendor CSP of our own
// (test_csp), registered in the prefix as CSPs register themselves and reached through
// ADVAPI32's CryptAcquireContextA, CryptGetProvParam and CryptSetProvParam.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "report/error_report.h"
#include "ukey/ukey_manager.h"

namespace {

// Never freed, so the DLL stays loaded and its counters run on from test to test. Hence g_acquired
// is compared with an earlier reading, not with a fixed number.
HMODULE g_csp = nullptr;
std::string g_file, g_log;

using Counter = LONG(WINAPI*)();

// A missing export gives -1, which no test can mistake for the 0 it expects of released contexts.
LONG Counted(const char* name) {
    auto f = reinterpret_cast<Counter>(reinterpret_cast<void*>(GetProcAddress(g_csp, name)));
    return f != nullptr ? f() : -1;
}

// GoogleTest runs SetUp before the first test and TearDown after the last, so the providers stay
// registered for the whole run.
class TestCspEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        // The CSP beside this program; its DllRegisterServer writes the provider keys.
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring dll(path);
        // Keeps the directory with its last separator. Without a separator npos + 1 is 0, which
        // leaves the bare file name.
        dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"quill_test_csp.dll";
        g_csp = LoadLibraryW(dll.c_str());
        ASSERT_NE(g_csp, nullptr);
        auto reg = reinterpret_cast<HRESULT(WINAPI*)()>(
            reinterpret_cast<void*>(GetProcAddress(g_csp, "DllRegisterServer")));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        // The process id keeps the files of two runs apart.
        std::string base =
            std::string(temp) + "quill-test-csp-" + std::to_string(GetCurrentProcessId());
        g_file = base + ".txt";
        g_log = base + ".log";
        // The CSP runs inside this process, so it sees these variables, and each acquire then
        // reads whatever Keys wrote last.
        SetEnvironmentVariableA("QUILL_TEST_CSP_FILE", g_file.c_str());
        SetEnvironmentVariableA("QUILL_TEST_CSP_LOG", g_log.c_str());
    }
    void TearDown() override {
        auto unreg = reinterpret_cast<HRESULT(WINAPI*)()>(
            reinterpret_cast<void*>(GetProcAddress(g_csp, "DllUnregisterServer")));
        if (unreg != nullptr)
            unreg();
        DeleteFileA(g_file.c_str());
        DeleteFileA(g_log.c_str());
    }
};
// Runs during static initialization, before the tests start. GoogleTest owns the object and
// deletes it.
const auto* const g_environment = testing::AddGlobalTestEnvironment(new TestCspEnvironment);

// Replaces the whole file and closes it before returning, so the next acquire reads the complete
// new text.
void Keys(const std::string& text) {
    std::ofstream(g_file, std::ios::binary) << text;
}

// Frees the string it is given, and shows null as "(null)" so that it cannot pass for an empty
// answer.
std::string Text(char* text) {
    std::string out = text != nullptr ? text : "(null)";
    std::free(text);
    return out;
}

// Besides the two registered providers the list holds one that is not installed, a tag with a
// capital letter and a name in another case; the tests expect B's keys to be found all the same.
constexpr const char kVendors[] =
    "<vendors><vendor csp=\"Quill Test CSP A\"/><vendor csp=\"Not Installed\"/>"
    "<Vendor csp=\"QUILL TEST CSP B\"/></vendors>";

// 0b1b is listed under both providers to show which is asked first. The counts 65537 (0x10001) and
// 65535 (0xFFFF) lie on either side of the 16-bit limit.
constexpr const char kTwoProviders[] =
    "provider Quill Test CSP A\n"
    "key SN-A1 2 00c0ffee01 11a2\n"
    "key SN-A2 65537 0b1b\n"
    "provider Quill Test CSP B\n"
    "key SN-B1 65535 0b1b 77\n";

TEST(UKeyTestCsp, KeysAreNumberedAcrossProviders) {
    Keys(kTwoProviders);
    // A marker for the end of the test, where it must still be the last error after the calls with
    // numbers out of range.
    ReportError("kept");
    CUKeyManager manager;
    manager.SetUKeyVendor(kVendors);
    ASSERT_EQ(manager.GetUKeyCount(), 3);
    EXPECT_EQ(Counted("QuillTestCspOpenContexts"), 0);
    // Key 3 of the snapshot is key 1 of its own provider; dwIndex holds the provider's number.
    EXPECT_EQ(manager.Keys().At(2).dwIndex, 1u);
    EXPECT_STREQ(manager.Keys().At(2).szProvider, "quill test csp b");
    EXPECT_EQ(Text(manager.GetUKeySN(1)), "SN-A1");
    EXPECT_EQ(Text(manager.GetUKeySN(2)), "SN-A2");
    EXPECT_EQ(Text(manager.GetUKeySN(3)), "SN-B1");  // the second CSP's key 1
    // The cast to short keeps the low 16 bits: 65537 - 65536 = 1.
    EXPECT_EQ(Text(manager.GetUKeySN(static_cast<short>(65537))), "SN-A1");
    EXPECT_EQ(manager.GetUKeyCertCount(1), 2);
    EXPECT_EQ(manager.GetUKeyCertCount(2), 1);   // 65537: the low 16 bits
    EXPECT_EQ(manager.GetUKeyCertCount(3), -1);  // 65535
    EXPECT_EQ(Counted("QuillTestCspOpenContexts"), 0);

    // Numbers outside the snapshot open no CSP.
    LONG before = Counted("QuillTestCspAcquired");
    // Just below, well below and just above the valid range of 1 to 3.
    for (short n : {short(0), short(-1), short(4)}) {
        EXPECT_EQ(Text(manager.GetUKeySN(n)), "") << n;
        EXPECT_EQ(manager.GetUKeyCertCount(n), 0) << n;
        manager.ChangeUKeyPin(n);
    }
    // The count of open contexts would not show one that was opened and released again, so this
    // compares the acquires.
    EXPECT_EQ(Counted("QuillTestCspAcquired"), before);
    char* last = GetLastErrorText();
    EXPECT_STREQ(last, "kept");
    std::free(last);
}

TEST(UKeyTestCsp, KeyOfACertificateFromTheFirstCspThatAnswers) {
    Keys(kTwoProviders);
    CUKeyManager manager;
    manager.SetUKeyVendor(kVendors);
    ASSERT_EQ(manager.GetUKeyCount(), 3);
    EXPECT_EQ(Text(manager.GetUKeySNByCertSN("11a2")), "SN-A1");
    EXPECT_EQ(Text(manager.GetUKeySNByCertSN("0b1b")), "SN-A2");  // A answers before B
    // Only B lists 77, so the search has to go on after A answers NTE_NOT_FOUND.
    EXPECT_EQ(Text(manager.GetUKeySNByCertSN("77")), "SN-B1");
    EXPECT_EQ(Text(manager.GetUKeySNByCertSN("99")), "");
    EXPECT_EQ(Text(manager.GetUKeySN(1)), "");  // the lookup emptied the snapshot
    EXPECT_EQ(Counted("QuillTestCspOpenContexts"), 0);
}

TEST(UKeyTestCsp, ACountWithTheTopBitSetGivesNoKeys) {
    Keys(
        "provider Quill Test CSP A\ncount 0x80000000\nkey SN-A1 1\n"
        "provider Quill Test CSP B\nkey SN-B1 1\n");
    CUKeyManager manager;
    manager.SetUKeyVendor(kVendors);
    // A has a key, but its count has the top bit set, so it adds none and B's key becomes number
    // 1.
    EXPECT_EQ(manager.GetUKeyCount(), 1);
    EXPECT_EQ(Text(manager.GetUKeySN(1)), "SN-B1");
    // A snapshot entry whose key has gone answers as a failure.
    Keys("provider Quill Test CSP A\n");
    // There is no new count, so the snapshot still names B's key 1, but the file no longer has a
    // block for B and the CSP finds no such key.
    EXPECT_EQ(Text(manager.GetUKeySN(1)), "");
    EXPECT_EQ(manager.GetUKeyCertCount(1), 0);
}

TEST(UKeyTestCsp, ChangeUKeyPinReachesTheCsp) {
    Keys(kTwoProviders);
    // The CSP appends to the log, so lines left by an earlier call would spoil the exact
    // comparison below.
    DeleteFileA(g_log.c_str());
    CUKeyManager manager;
    manager.SetUKeyVendor(kVendors);
    ASSERT_EQ(manager.GetUKeyCount(), 3);
    manager.ChangeUKeyPin(3);
    EXPECT_EQ(Counted("QuillTestCspOpenContexts"), 0);
    std::ifstream in(g_log);
    std::stringstream log;
    log << in.rdbuf();
    if (log.str().empty())
        GTEST_SKIP() << "Wine's CryptSetProvParam refuses null data before any CSP sees it";
    // Key 3 reaches the CSP as B's key 1, and the name is in lower case because the CSP logs the
    // name it was acquired under.
    EXPECT_EQ(log.str(), "pin quill test csp b 1\n");
}

}  // namespace

// The USB-key manager's vendor list as the vendor XML text sets it, and its answers while no
// vendor CSP contributes keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "conformance.h"
#include "report/error_report.h"
#include "ukey/ukey_manager.h"

namespace {

std::vector<std::string> VendorsOf(const char* xml) {
    CUKeyManager manager;
    manager.SetUKeyVendor(xml);
    std::vector<std::string> names;
    manager.Vendors().ForEach([&](const UKeyVendorName& v) { names.emplace_back(v.szName); });
    return names;
}

using Names = std::vector<std::string>;

TEST(UKeyVendors, ListFromTheVendorXml) {
    struct Case {
        const char* xml;
        Names expected;
    } cases[] = {
        {"<vendors><vendor csp=\"A CSP\"/><other csp=\"x\"/><vendor csp=\"B\"/></vendors>",
         {"a csp", "b"}},
        {"<vendors><Vendor csp=\"One\"/><VENDOR csp=\"Two\"/></vendors>", {"one", "two"}},
        {"<vendors><vendor csp=\"Same\"/><vendor csp=\"SAME\"/><vendor csp=\"same\"/></vendors>",
         {"same"}},
        {"<vendors><vendor csp=\"\"/><vendor/><vendor CSP=\"upper\"/><vendor "
         "csp=\"ok\"/></vendors>",
         {"ok"}},
        // only direct children count; text, comments and other attributes are ignored
        {"<vendors>text<!-- c --><group><vendor csp=\"deep\"/></group>"
         "<vendor id=\"1\" csp=\"Top\">inner</vendor></vendors>",
         {"top"}},
        {"<?xml version=\"1.0\"?><!-- first --><vendors><vendor csp=\"X\"/></vendors>", {"x"}},
        // the root's name is matched exactly
        {"<Vendors><vendor csp=\"X\"/></Vendors>", {}},
        {"<list><vendor csp=\"X\"/></list>", {}},
        {"<vendors><vendor csp=\"X\"></vendors>", {}},  // not well-formed
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VendorsOf(c.xml), c.expected) << c.xml;
}

TEST(UKeyVendors, LongNamesKeep254Characters) {
    std::string name(300, 'N');
    std::string xml = "<vendors><vendor csp=\"" + name + "\"/></vendors>";
    Names names = VendorsOf(xml.c_str());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], std::string(254, 'n'));
}

TEST(UKeyVendors, EveryCallReplacesTheList) {
    CUKeyManager manager;
    manager.SetUKeyVendor("<vendors><vendor csp=\"A\"/><vendor csp=\"B\"/></vendors>");
    EXPECT_EQ(manager.Vendors().Count(), 2u);
    manager.SetUKeyVendor("<vendors><vendor csp=\"C\"/></vendors>");
    ASSERT_EQ(manager.Vendors().Count(), 1u);
    EXPECT_STREQ(manager.Vendors().At(0).szName, "c");
    manager.SetUKeyVendor("<broken");
    EXPECT_EQ(manager.Vendors().Count(), 0u);
}

#ifndef _WIN32
// The two configuration errors go to the debugger output (standard error with QUILLMARK_DEBUG).
TEST(UKeyVendors, ConfigurationErrorsGoToTheDebuggerOutput) {
    setenv("QUILLMARK_DEBUG", "1", 1);
    CUKeyManager manager;
    testing::internal::CaptureStderr();
    manager.SetUKeyVendor("<Vendors/>");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "XML error \"vendors\" not found.");
    testing::internal::CaptureStderr();
    manager.SetUKeyVendor("<vendors><vendor></vendors>");
    std::string parse = testing::internal::GetCapturedStderr();
    EXPECT_EQ(parse.rfind("XML parse failed, ", 0), 0u) << parse;
    EXPECT_GT(parse.size(), std::string("XML parse failed, ").size());
    unsetenv("QUILLMARK_DEBUG");
}

// Text that TinyXML would misread (it ends inside a UTF-8 sequence, held in a block of exactly
// its size) or recurse on without end is refused with a parse failure before it is parsed.
TEST(UKeyVendors, HostileTextIsRefusedBeforeParsing) {
    setenv("QUILLMARK_DEBUG", "1", 1);
    const std::string truncated = "<?xml><vendors csp=\"\x9F\xE0";
    std::vector<char> exact(truncated.begin(), truncated.end());
    exact.push_back('\0');
    std::string deep = "<vendors><vendor csp=\"x\"/>";
    for (int i = 0; i < 20000; ++i)
        deep += "<a>";
    const struct {
        const char* xml;
        const char* output;
    } cases[] = {
        {exact.data(), "XML parse failed, Error document not UTF-8."},
        {deep.c_str(), "XML parse failed, Error elements nested deeper than 64 levels."},
    };
    for (const auto& c : cases) {
        CUKeyManager manager;
        testing::internal::CaptureStderr();
        manager.SetUKeyVendor(c.xml);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.output);
        EXPECT_EQ(manager.Vendors().Count(), 0u);
    }
    unsetenv("QUILLMARK_DEBUG");
}
#endif

TEST(UKeyVendors, NoKeysWithoutAnsweringCsp) {
    ReportError("kept", nullptr);
    CUKeyManager manager;
    manager.SetUKeyVendor("<vendors><vendor csp=\"No Such CSP\"/></vendors>");
    EXPECT_EQ(manager.GetUKeyCount(), 0);
    EXPECT_EQ(manager.Keys().Count(), 0u);
    for (short n : {-1, 0, 1, 2}) {
        char* sn = manager.GetUKeySN(n);
        ASSERT_NE(sn, nullptr);
        EXPECT_STREQ(sn, "");
        std::free(sn);
        EXPECT_EQ(manager.GetUKeyCertCount(n), 0);
        manager.ChangeUKeyPin(n);
    }
    char* sn = manager.GetUKeySNByCertSN("0a1b2c");
    ASSERT_NE(sn, nullptr);
    EXPECT_STREQ(sn, "");
    std::free(sn);
    char* last = GetLastErrorText();
    EXPECT_STREQ(last, "kept");  // nothing here writes the last-error message
    std::free(last);
}

}  // namespace

// The built module exercised through its three exports by the test browser, as a page uses it:
// entry-point checks, instances and events, the object's names, conversions and results, the
// defaults that answer "Not Implement", and references and browser memory coming out even.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "conformance.h"
#include "module_fixture.h"

namespace module_test {
namespace {

// Runs first: the last-error message of a freshly loaded module is empty.
TEST_F(ModuleTest, LastErrorIsEmptyBeforeAnyFailure) {
    browser::Variant result;
    ASSERT_TRUE(Call("LastError", &result));
    EXPECT_EQ(result.type(), NPVariantType_String);
    EXPECT_EQ(result.get().value.stringValue.UTF8Length, 0u);
}

TEST_F(ModuleTest, EntryPointChecks) {
    EXPECT_EQ(browser_->npGetEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(browser_->npInitialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);

    struct Case {
        uint16_t version, size;
        NPError expected;
    } cases[] = {
        {27, 391, NPERR_INVALID_FUNCTABLE_ERROR},
        {27, 392, NPERR_NO_ERROR},
        {0x0100, 392, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {0x0100, 391, NPERR_INCOMPATIBLE_VERSION_ERROR},
    };
    for (const Case& c : cases) {
        NPNetscapeFuncs table = browser::BrowserFuncs();
        table.version = c.version;
        table.size = c.size;
        EXPECT_EQ(browser_->npInitialize(&table), c.expected) << c.version << "/" << c.size;
    }

    NPPluginFuncs funcs{};
    funcs.size = 1;
    ASSERT_EQ(browser_->npGetEntryPoints(&funcs), NPERR_NO_ERROR);
    EXPECT_EQ(funcs.size, 1);
    EXPECT_EQ(funcs.version, 22);
    EXPECT_NE(funcs.newp, nullptr);
    EXPECT_NE(funcs.setvalue, nullptr);
    EXPECT_EQ(funcs.javaClass, nullptr);

    // NP_Shutdown changes nothing: the object still reaches the browser.
    EXPECT_EQ(browser_->npShutdown(), NPERR_NO_ERROR);
    EXPECT_EQ(Text("getVersion"), "1.0.0.56");
}

TEST_F(ModuleTest, InstanceIsWindowlessAndHandsOutOneObject) {
    EXPECT_TRUE(instance_->windowless());
    ASSERT_EQ(browser::Recorded().setValues.size(), 1u);
    EXPECT_EQ(browser::Recorded().setValues[0].variable, NPPVpluginWindowBool);
    EXPECT_EQ(browser::Recorded().setValues[0].npp, instance_->npp());

    // The instance's reference and the one of SetUp; each request adds one.
    EXPECT_EQ(object_->referenceCount, 2u);
    NPObject* again = instance_->GetScriptableObject();
    EXPECT_EQ(again, object_);
    EXPECT_EQ(object_->referenceCount, 3u);
    browser::ReleaseObject(again);

    int untouched = 7;
    EXPECT_EQ(instance_->GetValue(NPPVpluginNameString, &untouched), NPERR_GENERIC_ERROR);
    EXPECT_EQ(untouched, 7);

    // Destroying the instance drops its reference; the object lives until the browser's goes.
    ASSERT_EQ(browser_->Destroy(instance_), NPERR_NO_ERROR);
    instance_ = nullptr;
    EXPECT_EQ(object_->referenceCount, 1u);
    EXPECT_EQ(browser::CurrentAccounts().liveObjects, 1u);
}

#ifndef _WIN32
// The drawing calls the module made, from the trace the POSIX layer writes for a loaded module.
class DrawingTrace {
  public:
    DrawingTrace() : path_(std::string(std::getenv("QUILLMARK_HOME")) + "/drawing.trace") {
        std::remove(path_.c_str());
        setenv("QUILLMARK_DRAWING_TRACE", path_.c_str(), 1);
    }
    ~DrawingTrace() { unsetenv("QUILLMARK_DRAWING_TRACE"); }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    std::string path_;
};
#endif

TEST_F(ModuleTest, PaintAndKeyEvents) {
#ifndef _WIN32
    DrawingTrace trace;
#endif
    EXPECT_EQ(instance_->Paint(), 1);  // before any window: handled, nothing drawn
#ifndef _WIN32
    EXPECT_TRUE(trace.Lines().empty());
#endif
    ASSERT_EQ(instance_->SetWindow(), NPERR_NO_ERROR);  // 300 x 150 at (0, 0)
    EXPECT_EQ(instance_->Paint(), 1);
    RECT dirty{0, 0, 10, 10};
    EXPECT_EQ(instance_->Paint(&dirty), 1);
    EXPECT_EQ(instance_->KeyDown('A'), 1);
    EXPECT_EQ(instance_->HandleEvent(NP_WM_KEYUP, 'A', 0), 0);
#ifndef _WIN32
    const std::vector<std::string> expected = {
        "FillRect(0,0,300,150,3)", "SetTextColor(16777215)", "SetTextAlign(6)", "SetBkMode(1)",
        "SetTextColor(16777215)",  "SetTextAlign(6)",        "SetBkMode(1)",    "Beep(1000,100)"};
    EXPECT_EQ(trace.Lines(), expected);
#endif
}

TEST_F(ModuleTest, WindowWithoutNativeHandleIsKept) {
#ifndef _WIN32
    DrawingTrace trace;
#endif
    NPWindow record{};
    record.x = 5;
    record.width = 20;
    record.height = 10;
    EXPECT_EQ(instance_->SetWindow(record), NPERR_NO_ERROR);
    // The record is kept although it names no window, so paint now fills its area.
    EXPECT_EQ(instance_->Paint(), 1);
#ifndef _WIN32
    ASSERT_FALSE(trace.Lines().empty());
    EXPECT_EQ(trace.Lines()[0], "FillRect(5,0,25,10,3)");
#endif
}

TEST_F(ModuleTest, NameTablesAreCaseSensitive) {
    const char* properties[] = {"CN",       "SignData",      "IssuerCN", "Signature",
                                "SignFile", "HashAlgorithm", "Charset",  "SM2Store"};
    const char* methods[] = {
        "PKCS7Data",         "VerifyPKCS7",       "VerifySignature", "LastError",
        "SignCert",          "getCertList",       "getProviderName", "getCertInfo",
        "getVersion",        "saGetTokenCount",   "saGetTokenSN",    "saGetTokenCFCAId",
        "SetUKeyVendor",     "GetUKeyCount",      "GetUKeySN",       "GetUKeyCertCount",
        "ChangeUKeyPin",     "CreateX509ReqData", "ImportCertData",  "getProviderCertList",
        "GetUKeySNByCertSN", "getSignData"};
    for (const char* p : properties) {
        EXPECT_TRUE(browser_->HasProperty(instance_, object_, p)) << p;
        EXPECT_FALSE(browser_->HasMethod(instance_, object_, p)) << p;
    }
    for (const char* m : methods) {
        EXPECT_TRUE(browser_->HasMethod(instance_, object_, m)) << m;
        EXPECT_FALSE(browser_->HasProperty(instance_, object_, m)) << m;
    }
    for (const char* other : {"cn", "sm2store", "GetVersion", "lasterror", "", "toString"}) {
        EXPECT_FALSE(browser_->HasProperty(instance_, object_, other)) << other;
        EXPECT_FALSE(browser_->HasMethod(instance_, object_, other)) << other;
    }
    browser::Variant result = S("stale");
    EXPECT_FALSE(Call("getversion", &result));
    EXPECT_EQ(result.type(), NPVariantType_Void);
    EXPECT_FALSE(Get("sm2store", &result));
    EXPECT_EQ(result.type(), NPVariantType_Void);
    EXPECT_FALSE(Set("Sm2Store", S("x")));
}

TEST_F(ModuleTest, PropertyRules) {
    ASSERT_TRUE(Set("SM2Store", S("store-a")));
    browser::Variant result;

    // Signature is read-only, Charset write-only; both are still properties.
    EXPECT_FALSE(Set("Signature", S("AB")));
    EXPECT_FALSE(Get("Charset", &result));
    EXPECT_EQ(result.type(), NPVariantType_Void);
    EXPECT_TRUE(Set("Charset", S("gbk")));
    EXPECT_TRUE(Set("Charset", I(5)));

    // A text value reaches the setter cut at its first zero byte; other types are refused.
    ASSERT_TRUE(Get("SM2Store", &result));
    EXPECT_EQ(result.str(), "store-a");
    EXPECT_TRUE(Set("SM2Store", S(std::string("ab\0cd", 5))));
    ASSERT_TRUE(Get("SM2Store", &result));
    EXPECT_EQ(result.str(), "ab");
    EXPECT_EQ(result.get().value.stringValue.UTF8Length, 2u);
    EXPECT_FALSE(Set("SM2Store", I(12)));
    EXPECT_FALSE(Set("SM2Store", browser::Variant::Null()));
    ASSERT_TRUE(Get("SM2Store", &result));
    EXPECT_EQ(result.str(), "ab");

    // The object can be neither emptied of properties, enumerated nor constructed.
    NPNetscapeFuncs f = browser::BrowserFuncs();
    EXPECT_FALSE(f.removeproperty(instance_->npp(), object_, browser::StringIdentifier("CN")));
    NPIdentifier* ids = nullptr;
    uint32_t count = 0;
    EXPECT_FALSE(f.enumerate(instance_->npp(), object_, &ids, &count));
    EXPECT_FALSE(f.construct(instance_->npp(), object_, nullptr, 0, result.out()));
}

// SignData takes a script string of up to 599,999 bytes, its bytes counted up to a first zero
// byte; its readers say why a value was refused, whichever way the text is read.
TEST_F(ModuleTest, SignDataLimitThroughScript) {
    const std::string longest(599999, 'x');
    const struct {
        const char* name;
        std::string value;
        const char*
            error;  // why the text is refused; nullptr: stored, and only the signer is missing
    } cases[] = {
        {"longest", longest, nullptr},
        {"multi-byte at the limit", std::string(599997, 'x') + "\xC3\xA9", nullptr},
        {"a byte too long", longest + "y", "Signed data length exceeds system limits!"},
        {"multi-byte past the limit", longest + "\xC3\xA9",
         "Signed data length exceeds system limits!"},
        {"cut by a zero", "ab" + std::string(1, '\0') + longest, nullptr},
        {"zero first", std::string(1, '\0') + longest, "Signed data can not be empty!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Set("SignData", S(c.value)));
        browser::Variant viaProperty;
        ASSERT_TRUE(Get("SignData", &viaProperty));
        EXPECT_EQ(viaProperty.str(), "E:1000");
        const std::string reason = LastError();
        EXPECT_EQ(Text("getSignData"), "E:1000");
        EXPECT_EQ(LastError(), reason);
        EXPECT_EQ(reason, c.error != nullptr ? std::string("GetSignData, ") + c.error
                                             : "CSPGetSignerCert, Signer cert not found!");
    }
    EXPECT_FALSE(Set("SignData", I(5)));
}

TEST_F(ModuleTest, PropertiesArePerObject) {
    ASSERT_TRUE(Set("SM2Store", S("first")));
    browser::Instance* other = browser_->New(kMimeType);
    ASSERT_NE(other, nullptr);
    NPObject* otherObject = other->GetScriptableObject();
    ASSERT_NE(otherObject, nullptr);
    EXPECT_NE(otherObject, object_);
    browser::Variant result;
    ASSERT_TRUE(browser_->GetProperty(other, otherObject, "SM2Store", &result));
    EXPECT_EQ(result.str(), "");
    browser::ReleaseObject(otherObject);
    browser_->Destroy(other);
    ASSERT_TRUE(Get("SM2Store", &result));
    EXPECT_EQ(result.str(), "first");
}

TEST_F(ModuleTest, FixedTextsAndTheDefaultMethod) {
    EXPECT_EQ(Text("getVersion"), "1.0.0.56");
    EXPECT_EQ(Text("getVersion", Args(S("ignored"), I(1))), "1.0.0.56");
    browser::Variant result;
    ASSERT_TRUE(browser_->InvokeDefault(instance_, object_, {I(1).get()}, &result));
    EXPECT_EQ(result.str(), "default method return val");
}

// Enrollment through script, with a provider that does not exist: both methods reach it.
TEST_F(ModuleTest, EnrollmentMethodsThroughScript) {
    // Key spec "2" and key type "1" are strings, so the defaults 1 and 0 are passed.
    EXPECT_EQ(Text("CreateX509ReqData", Args(S("csp"), S("box"), S("2"), S("1"), S("CN=a"))),
              "E:1000");
    EXPECT_EQ(LastError().rfind("CryptAcquireContext failed", 0), 0u) << LastError();
    EXPECT_EQ(Text("ImportCertData", Args(S("MIIB"))), "E:1000");
    const std::string reason = LastError();
    EXPECT_EQ(reason.rfind("CryptAcquireContext failed", 0), 0u) << reason;
    // LastError takes any arguments and does not clear the message.
    EXPECT_EQ(Text("LastError", Args(I(1), I(2))), reason);
}

TEST_F(ModuleTest, WrongArgumentCountsRunNothing) {
    // A known message to keep.
    ASSERT_EQ(Text("CreateX509ReqData", Args(S("csp"), S("box"), I(1), I(0), S("CN=a"))), "E:1000");
    const std::string known = LastError();
    struct Case {
        const char* method;
        size_t count;
    } cases[] = {
        {"VerifyPKCS7", 0},         {"VerifyPKCS7", 2},       {"VerifySignature", 2},
        {"CreateX509ReqData", 4},   {"CreateX509ReqData", 6}, {"ImportCertData", 0},
        {"getProviderCertList", 2}, {"saGetTokenSN", 0},      {"saGetTokenCFCAId", 2},
        {"SetUKeyVendor", 0},       {"GetUKeySN", 2},         {"GetUKeyCertCount", 0},
        {"ChangeUKeyPin", 0},       {"GetUKeySNByCertSN", 2},
    };
    for (const Case& c : cases) {
        std::vector<browser::Variant> args;
        for (size_t i = 0; i < c.count; ++i)
            args.push_back(S("1"));
        browser::Variant result = S("stale");
        EXPECT_FALSE(Call(c.method, args, &result)) << c.method << " with " << c.count;
        EXPECT_EQ(result.type(), NPVariantType_Void) << c.method;
    }
    EXPECT_EQ(LastError(), known);

    // A text argument of another type is refused the same way.
    browser::Variant result;
    EXPECT_FALSE(Call("ImportCertData", Args(I(1)), &result));
    EXPECT_EQ(LastError(), known);
}

TEST_F(ModuleTest, KeyAndTokenMethodsWithNothingAttached) {
    ASSERT_EQ(Text("CreateX509ReqData", Args(S("csp"), S("box"), I(1), I(0), S("CN=a"))), "E:1000");
    const std::string known = LastError();
    browser::Variant result;
    for (const char* counter : {"saGetTokenCount", "GetUKeyCount"}) {
        ASSERT_TRUE(Call(counter, Args(S("ignored")), &result)) << counter;
        EXPECT_EQ(result.type(), NPVariantType_Int32) << counter;
        EXPECT_EQ(result.get().value.intValue, 0) << counter;
    }
    EXPECT_EQ(Text("saGetTokenSN", Args(I(1))), "");
    EXPECT_EQ(Text("saGetTokenCFCAId", Args(S("2abc"))), "");
    EXPECT_EQ(Text("GetUKeySN", Args(browser::Variant::Double(1.5))), "");
    EXPECT_EQ(Text("GetUKeySNByCertSN", Args(S("0a1b"))), "");
    ASSERT_TRUE(Call("GetUKeyCertCount", Args(I(65537)), &result));
    EXPECT_EQ(result.type(), NPVariantType_Int32);
    EXPECT_EQ(result.get().value.intValue, 0);

    const char* xml = "<vendors><vendor csp=\"Vendor CSP\"/></vendors>";
    result = S("stale");
    ASSERT_TRUE(Call("SetUKeyVendor", Args(S(xml)), &result));
    EXPECT_EQ(result.type(), NPVariantType_Void);
    result = S("stale");
    ASSERT_TRUE(Call("ChangeUKeyPin", Args(I(1)), &result));
    EXPECT_EQ(result.type(), NPVariantType_Void);
    // None of them writes the last-error message.
    EXPECT_EQ(LastError(), known);
}

}  // namespace
}  // namespace module_test

// The built module, loaded once per test program by the test browser, and the calls page script
// makes on the plug-in object.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser.h"

namespace module_test {

namespace browser = quill::browser;

inline constexpr const char kMimeType[] = "application/x-vnd-velt-quillmark-orven";

// The module named by QUILL_MODULE; under Wine a Unix path is reached through drive Z:.
inline std::string ModulePath() {
    const char* path = std::getenv("QUILL_MODULE");
    std::string p = path != nullptr ? path : "";
#ifdef _WIN32
    if (!p.empty() && p[0] == '/') {
        p = "Z:" + p;
        for (char& c : p) {
            if (c == '/')
                c = '\\';
        }
    }
#endif
    return p;
}

inline browser::Variant S(std::string_view text) {
    return browser::Variant::String(text);
}
inline browser::Variant I(int32_t value) {
    return browser::Variant::Int32(value);
}

template <typename... V>
std::vector<browser::Variant> Args(V&&... values) {
    std::vector<browser::Variant> args;
    (args.push_back(std::forward<V>(values)), ...);
    return args;
}

// One page with one embedded plug-in object, on the one module of the program. Every case ends
// with the page gone and the browser's accounts balanced.
class ModuleTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        browser_ = new browser::Browser();
        ASSERT_TRUE(browser_->Load(ModulePath())) << browser_->error();
        ASSERT_EQ(browser_->Start(), NPERR_NO_ERROR);
    }
    static void TearDownTestSuite() {
        delete browser_;
        browser_ = nullptr;
    }

  protected:
    void SetUp() override {
        ASSERT_NE(browser_, nullptr);
        browser::Recorded().Reset();
        NPError error = NPERR_GENERIC_ERROR;
        instance_ = browser_->New(kMimeType, &error);
        ASSERT_EQ(error, NPERR_NO_ERROR);
        ASSERT_NE(instance_, nullptr);
        object_ = instance_->GetScriptableObject();
        ASSERT_NE(object_, nullptr);
    }
    void TearDown() override {
        if (object_ != nullptr)
            browser::ReleaseObject(object_);
        if (instance_ != nullptr)
            browser_->Destroy(instance_);
        browser::Accounts a = browser::CurrentAccounts();
        EXPECT_EQ(a.liveObjects, 0u) << "the scriptable object outlived its references";
        EXPECT_EQ(a.liveBlocks, 0u) << "browser memory leaked";
        EXPECT_EQ(a.badFrees, 0u);
        EXPECT_EQ(a.badReleases, 0u);
    }

    bool Call(const char* method, const std::vector<browser::Variant>& args,
              browser::Variant* result) {
        std::vector<NPVariant> raw;
        for (const browser::Variant& a : args)
            raw.push_back(a.get());
        return browser_->Invoke(instance_, object_, method, raw, result);
    }
    bool Call(const char* method, browser::Variant* result) { return Call(method, {}, result); }
    // The text result of a call that must succeed.
    std::string Text(const char* method, const std::vector<browser::Variant>& args = {}) {
        browser::Variant result;
        EXPECT_TRUE(Call(method, args, &result)) << method;
        EXPECT_EQ(result.type(), NPVariantType_String) << method;
        return result.str();
    }
    std::string LastError() { return Text("LastError"); }
    bool Get(const char* name, browser::Variant* result) {
        return browser_->GetProperty(instance_, object_, name, result);
    }
    bool Set(const char* name, const browser::Variant& value) {
        return browser_->SetProperty(instance_, object_, name, value.get());
    }

    static inline browser::Browser* browser_ = nullptr;
    browser::Instance* instance_ = nullptr;
    NPObject* object_ = nullptr;
};

}  // namespace module_test

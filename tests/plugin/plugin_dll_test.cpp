// The Windows DLL as a Windows process sees it: the entry points by name and by ordinal, and the
// version resource from which the browser registers the plug-in and its MIME type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_fixture.h"
#include "util/wide_text.h"
#include "util/win32.h"

#include <winver.h>

namespace module_test {
namespace {

class Dll : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = WidenUtf8(ModulePath());
        module_ = LoadLibraryW(path_.c_str());
        ASSERT_NE(module_, nullptr) << "error " << static_cast<unsigned>(GetLastError());
    }
    void TearDown() override {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    // The export at an ordinal, as the function type it is (through void (*)(), the generic
    // function pointer type).
    template <typename F>
    F Entry(WORD ordinal) {
        FARPROC entry = GetProcAddress(module_, MAKEINTRESOURCEA(ordinal));
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(entry));
    }

    std::wstring path_;
    HMODULE module_ = nullptr;
};

TEST_F(Dll, ExportsResolveByNameAndByOrdinal) {
    const char* names[] = {"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown"};
    // Ordinals start at 1 and the array at 0, so the order of the names is the numbering being
    // tested: ordinal 2 must be NP_Initialize.
    for (WORD ordinal = 1; ordinal <= 3; ++ordinal) {
        FARPROC byName = GetProcAddress(module_, names[ordinal - 1]);
        FARPROC byOrdinal = GetProcAddress(module_, MAKEINTRESOURCEA(ordinal));
        ASSERT_NE(byName, nullptr) << names[ordinal - 1];
        EXPECT_EQ(byOrdinal, byName) << "ordinal " << ordinal;
    }
    EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(4)), nullptr);

    // The module answers a browser through the ordinals.
    auto getEntryPoints = Entry<NP_GetEntryPointsFunc>(1);
    auto initialize = Entry<NP_InitializeFunc>(2);
    auto shutdown = Entry<NP_ShutdownFunc>(3);
    NPPluginFuncs funcs{};
    EXPECT_EQ(getEntryPoints(&funcs), NPERR_NO_ERROR);
    EXPECT_EQ(funcs.version, 22);
    EXPECT_EQ(initialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    NPNetscapeFuncs table = browser::BrowserFuncs();
    EXPECT_EQ(initialize(&table), NPERR_NO_ERROR);
    EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
}

// The version resource of the file on disk, as the browser reads it.
class VersionResource : public Dll {
  protected:
    // Reads the resource through the file's path, not through the loaded module's handle.
    void SetUp() override {
        Dll::SetUp();
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeW(path_.c_str(), &ignored);
        ASSERT_GT(size, 0u);
        // Query hands out pointers into this buffer, so it must keep its size and outlive every
        // value read from it.
        data_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, data_.data()));
    }
    // The value at path, or nothing.
    bool Query(const wchar_t* path, void** value, UINT* length) {
        return VerQueryValueW(data_.data(), path, value, length) != 0;
    }
    std::wstring String(const std::wstring& key) {
        void* value = nullptr;
        UINT length = 0;
        // The table's name is the language 0409 followed by the code page 04E4, the same pair the
        // Translation value must hold.
        std::wstring path = L"\\StringFileInfo\\040904E4\\" + key;
        if (!Query(path.c_str(), &value, &length) || value == nullptr)
            return L"<missing>";
        // Copies up to the terminating zero; the length only serves the query.
        return std::wstring(static_cast<const wchar_t*>(value));
    }
    std::vector<BYTE> data_;
};

TEST_F(VersionResource, StringsOfTheOneStringTable) {
    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        {L"CompanyName", L"VELT"},
        {L"FileDescription", L"Quillmark Plug-in for ORVEN"},
        {L"ProductName", L"Quillmark Plug-in for ORVEN"},
        {L"MIMEType", L"application/x-vnd-velt-quillmark-orven"},
        {L"FileOpenName", L"rizezuvired"},
        {L"InternalName", L"rizezuvired"},
        {L"OriginalFilename", L"rizezuvired-orven_x64.dll"},
        {L"FileVersion", L"1, 0, 0, 56"},
        {L"ProductVersion", L"1, 0, 0, 56"},
    };
    for (const auto& s : strings)
        EXPECT_EQ(String(s.first), s.second) << s.first;
    // The marker tells an absent key from one that is present but empty.
    EXPECT_EQ(String(L"FileExtents"), L"<missing>");
}

TEST_F(VersionResource, TranslationAndFixedVersion) {
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(Query(L"\\VarFileInfo\\Translation", &value, &length));
    // The length is in bytes: one pair of 16-bit words is 4, and a second pair would make it 8.
    ASSERT_EQ(length, 4u);  // exactly one language and code page
    const WORD* translation = static_cast<const WORD*>(value);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04E4);

    ASSERT_TRUE(Query(L"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each half packs two 16-bit numbers: 0x00010000 is 1 and 0, 0x00000038 is 0 and 56, together
    // the 1, 0, 0, 56 of the string table.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000038u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000038u);
}

}  // namespace
}  // namespace module_test

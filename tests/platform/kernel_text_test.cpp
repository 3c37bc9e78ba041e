// The kernel's text services as the plug-in uses them: the two-call size protocol of the code
// page conversions, system messages allocated for LocalFree, the system string allocator and the
// version query. Descriptions are compared word for word only where the texts are our layer's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "conformance.h"
#include "util/win32.h"

namespace {

// One, two and three byte sequences are mixed so that byte and character counts differ: 1 + 2 + 3
// + 1 + 3 = 10 bytes for 7 characters. The escape \xa9 ends only because the l after it is no hex
// digit; a letter from a to f there would be read as part of it.
const char kUtf8[] = "h\xc3\xa9llo \xe4\xb8\xad";  // "héllo 中": 10 bytes
const WCHAR kWide[] = L"h\u00e9llo \u4e2d";        // 7 characters

TEST(MultiByteToWideChar, SizeQueryThenConversion) {
    // A length of -1 means up to and including the terminator, so the count is 7 + 1 = 8. An
    // explicit length of 10 stops before the terminator and gives 7.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, kUtf8, -1, nullptr, 0), 8) << "with the terminator";
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, kUtf8, 10, nullptr, 0), 7) << "without it";

    WCHAR out[8];
    // Asserted rather than expected, because the next line reads out up to a terminator that only
    // a successful conversion is sure to have written.
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, kUtf8, -1, out, 8), 8);
    EXPECT_EQ(std::wstring(out), std::wstring(kWide));
}

TEST(MultiByteToWideChar, TooSmallBuffer) {
    // Room for the 7 characters but not for the terminator that -1 asks for: the call must fail
    // with 0, not return a shortened count.
    WCHAR out[7];
    // Cleared first so that the code read afterwards must come from this call and not from an
    // earlier one.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, kUtf8, -1, out, 7), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(MultiByteToWideChar, InvalidArguments) {
    WCHAR out[4];
    SetLastError(0);
    // A source length of 0 is an error, not an empty conversion, so callers have to handle empty
    // text themselves.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(MultiByteToWideChar, Utf8TakesNoOtherFlags) {
    SKIP_ON_WINE("Wine 8 accepts MB_PRECOMPOSED with CP_UTF8; Windows and our layer refuse it");
    // Four characters hold "abc" and its terminator, so the flag is the only reason left for a
    // refusal.
    WCHAR out[4];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", -1, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

TEST(MultiByteToWideChar, MalformedUtf8) {
    WCHAR out[4] = {};
    // The byte 0xFF never occurs in UTF-8. It becomes one replacement character, so two bytes give
    // two characters, and the explicit length means no terminator is counted.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xff", 2, out, 4), 2);
    EXPECT_EQ(out[1], static_cast<WCHAR>(0xFFFD)) << "replaced without MB_ERR_INVALID_CHARS";
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xff", 2, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(WideCharToMultiByte, SizeQueryThenConversion) {
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kWide, -1, nullptr, 0, nullptr, nullptr), 11);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kWide, 7, nullptr, 0, nullptr, nullptr), 10);

    char out[11];
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, kWide, -1, out, 11, nullptr, nullptr), 11);
    EXPECT_STREQ(out, kUtf8);

    SetLastError(0);
    // One byte short of the 11 needed. The contents of out are not looked at after this failure.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kWide, -1, out, 10, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(WideCharToMultiByte, Utf8HasNoDefaultCharacter) {
    SKIP_ON_WINE(
        "Wine 8 accepts a default character with CP_UTF8; Windows and our layer refuse it");
    char out[8];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, out, 8, "?", nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(WideCharToMultiByte, AnsiTakesADefaultCharacter) {
    // Starts as TRUE so that the final check proves the call wrote FALSE, as no character needed
    // the replacement.
    BOOL used = TRUE;
    char out[8];
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, L"abc", -1, out, 8, "?", &used), 4);
    EXPECT_STREQ(out, "abc");
    EXPECT_FALSE(used);
}

TEST(WideCharToMultiByte, AnsiRoundTrip) {
    const WCHAR* wide = L"C:\\data\\caf\u00e9.txt";
    const int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    ASSERT_GT(size, 0);
    // The size includes the terminator, so narrow ends with a zero byte of its own and is one
    // longer than the text.
    std::string narrow(static_cast<size_t>(size), '\0');
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, &narrow[0], size, nullptr, nullptr), size);
    WCHAR back[32];
    ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, back, 32), 0);
    EXPECT_EQ(std::wstring(back), std::wstring(wide));
    if (conformance::OnPosixLayer()) {
        // 11 bytes up to "caf", 2 for the accented letter and 4 for ".txt" make 17; the length of
        // 18 also takes in the literal's terminator, to match narrow.
        EXPECT_EQ(narrow, std::string("C:\\data\\caf\xc3\xa9.txt", 18));
    }
}

// The reporter's call: the system allocates the text, LocalFree releases it.
DWORD Describe(DWORD code, LPWSTR* text) {
    *text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
    // hence the cast, and the size of 0 is only a minimum. Inserts are ignored because no
    // arguments are passed for them. The caller owns the text and must release it with LocalFree.
    return FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(text), 0,
        nullptr);
}

// A failed ASSERT returns from this helper only, so the calling loops still go on to their next
// code. The length leaves out the terminator, and checking that it is above 0 first keeps length -
// 1 from wrapping around.
void ExpectDescribed(DWORD code) {
    LPWSTR text = nullptr;
    const DWORD length = Describe(code, &text);
    ASSERT_GT(length, 0u) << std::hex << code;
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wcslen(text), length);
    EXPECT_EQ(text[length - 1], L'\n') << "system texts end with a line break";
    EXPECT_EQ(LocalFree(text), nullptr);
}

TEST(FormatMessageW, DescribesSystemErrors) {
    for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER,
                       ERROR_MORE_DATA, ERROR_FILE_NOT_FOUND}) {
        ExpectDescribed(code);
    }
}

TEST(FormatMessageW, DescribesCryptoErrors) {
    SKIP_ON_WINE("Wine 8's message table has no NTE_ and CRYPT_E_ texts; Windows has them");
    // The casts turn the signed HRESULT values into DWORDs, giving the list the single element
    // type it needs.
    for (DWORD code : {static_cast<DWORD>(NTE_BAD_KEYSET), static_cast<DWORD>(NTE_BAD_SIGNATURE),
                       static_cast<DWORD>(CRYPT_E_NOT_FOUND)}) {
        ExpectDescribed(code);
    }
}

TEST(FormatMessageW, OurLayersTexts) {
    if (!conformance::OnPosixLayer()) {
        GTEST_SKIP() << "the wording is Windows' own there";
    }
    // Access denied appears both as a Win32 code and as an HRESULT, and both must give the same
    // words.
    const struct {
        DWORD code;
        const WCHAR* text;
    } cases[] = {
        {static_cast<DWORD>(NTE_BAD_KEYSET), L"Keyset does not exist\r\n"},
        {ERROR_ACCESS_DENIED, L"Access is denied.\r\n"},
        {static_cast<DWORD>(E_ACCESSDENIED), L"Access is denied.\r\n"},
        {static_cast<DWORD>(CRYPT_E_NOT_FOUND), L"Cannot find object or property.\r\n"},
    };
    for (const auto& c : cases) {
        LPWSTR text = nullptr;
        ASSERT_GT(Describe(c.code, &text), 0u);
        EXPECT_EQ(std::wstring(text), std::wstring(c.text));
        LocalFree(text);
    }
}

TEST(FormatMessageW, UnknownCodeHasNoDescription) {
    LPWSTR text = nullptr;
    SetLastError(0);
    EXPECT_EQ(Describe(0x2000ABCD, &text), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    // Describe clears the pointer before the call, so null here shows that nothing was allocated
    // and there is nothing to free.
    EXPECT_EQ(text, nullptr);
}

TEST(FormatMessageW, CallersBufferTooSmall) {
    WCHAR small[4];
    SetLastError(0);
    // Without the allocate flag the buffer is passed directly, and its size is in characters, not
    // bytes.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_ACCESS_DENIED, 0, small, 4, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    WCHAR enough[256];
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, ERROR_ACCESS_DENIED, 0, enough, 256, nullptr);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::wcslen(enough), length);
}

TEST(SysAllocString, LengthPrefixedAndTerminated) {
    // Copies only the first 3 of 6 characters; the comparison with "abc" then relies on the
    // terminator added after them.
    BSTR s = SysAllocStringLen(L"abcdef", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(std::wstring(s), L"abc");
    SysFreeString(s);

    // A null source reserves the length without filling it, so only the length and the terminator
    // at index 5 are checked.
    BSTR blank = SysAllocStringLen(nullptr, 5);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(SysStringLen(blank), 5u);
    EXPECT_EQ(blank[5], L'\0');
    SysFreeString(blank);

    // An empty string is a real allocation that has to be freed, unlike the null that a null
    // source gives below.
    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(LocalAlloc, ZeroInitAndFree) {
    // LPTR asks for fixed, zeroed memory; fixed means the returned handle is itself the address,
    // which the cast depends on.
    BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, 64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(block[i], 0);
    // LocalFree reports success by returning null, and freeing null gives null too.
    EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(GetVersionExW, ReportsAnNtVersion) {
    OSVERSIONINFOW info;
    std::memset(&info, 0, sizeof(info));
    // The caller must fill in the size before the call, since the record is accepted or refused by
    // it.
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_GE(info.dwMajorVersion, 5u);
    if (conformance::OnPosixLayer()) {
        EXPECT_EQ(info.dwMajorVersion, 10u);
        EXPECT_EQ(info.dwMinorVersion, 0u);
    }

    // Windows' own size of the record, which callers may write as a number.
    OSVERSIONINFOW windowsSized;
    std::memset(&windowsSized, 0, sizeof(windowsSized));
    // Five DWORDs and 128 two-byte characters: 20 + 256 = 276. Where WCHAR is wider, sizeof gives
    // a larger number, and both sizes must be accepted with the same answer.
    windowsSized.dwOSVersionInfoSize = 276;
    ASSERT_TRUE(GetVersionExW(&windowsSized));
    EXPECT_EQ(windowsSized.dwMajorVersion, info.dwMajorVersion);
    EXPECT_EQ(windowsSized.dwBuildNumber, info.dwBuildNumber);

    // Too small for the record. This reuses info, so it has to come after the comparisons that
    // read its version fields.
    info.dwOSVersionInfoSize = 12;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExW(&info));
    if (!conformance::UnderWine()) {  // Wine 8 refuses the size without setting an error
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
}

}  // namespace

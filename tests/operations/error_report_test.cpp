// ReportError's six message forms, the 2047-character cut and GetLastErrorText. The system's
// descriptions are checked word for word on the POSIX layer, whose texts are ours, and by form
// under Wine.
#include "report/error_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "conformance.h"
#include "util/win32.h"

namespace {

// GetLastErrorText hands over a block that the caller must release with std::free, so the text is
// copied into a string first. A null result fails the expectation but still yields "", which lets
// the calling test go on to its own comparison.
std::string LastErrorText() {
    char* text = GetLastErrorText();
    EXPECT_NE(text, nullptr);
    std::string copy = text != nullptr ? text : "";
    std::free(text);
    return copy;
}

// Read before any test reports anything.
const std::string g_messageAtStart = LastErrorText();

// The digits A to D also show the case of the reporter's hex: the tests below expect 0x2000abcd.
const DWORD kUndescribed = 0x2000ABCD;  // customer bit set: never in the system's table

// Sets the thread's last error, reports through one of the two entry points and reads the message
// back. The code is set even when withSystemError is 0, so a plain ReportError that let it into
// the text would be caught.
std::string Report(const char* context, const char* message, int withSystemError, DWORD code) {
    // Must come right before the report, since another API call in between could replace the
    // thread's last error.
    SetLastError(code);
    if (withSystemError != 0)
        ReportSystemError(context, message);
    else
        ReportError(context, message);
    return LastErrorText();
}

// The system's description of code as the reporter shows it, from FormatMessageW itself.
std::string SystemDescription(DWORD code) {
    LPWSTR wide = nullptr;
    // The call allocates the buffer itself: it receives the address of wide, cast to LPWSTR, and
    // the block goes back through LocalFree below. A code without a description gives n = 0, and
    // the function then returns an empty string.
    const DWORD n =
        FormatMessageW(0x1300, nullptr, code, 0x0400, reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
    std::string narrow;
    for (DWORD i = 0; i < n; ++i)
        narrow += static_cast<char>(wide[i]);  // ASCII texts
    if (wide != nullptr)
        LocalFree(wide);
    // Line ends are stripped but a closing full stop stays. "Access is denied." therefore shows up
    // in a report with two full stops, its own and the one that the reporter adds.
    while (!narrow.empty() && (narrow.back() == '\n' || narrow.back() == '\r'))
        narrow.pop_back();
    return narrow;
}

TEST(ReportError, EmptyBeforeAnyReport) {
    EXPECT_EQ(g_messageAtStart, "");
}

TEST(ReportError, FormsWithoutSystemError) {
    // Code 5 is pending here, yet neither form mentions it.
    EXPECT_EQ(Report("GetSignature", "Not Implement", 0, 5), "GetSignature, Not Implement");
    EXPECT_EQ(Report("CryptAcquireContext failed", nullptr, 0, 5), "CryptAcquireContext failed");
}

TEST(ReportError, FormsWithSystemError) {
    const std::string denied = SystemDescription(ERROR_ACCESS_DENIED);
    // With no description the reporter uses its shorter form, and the expected strings below would
    // not apply.
    ASSERT_FALSE(denied.empty());
    if (conformance::OnPosixLayer()) {
        EXPECT_EQ(denied, "Access is denied.");
    }

    EXPECT_EQ(Report("CertOpenStore failed", "MY", 1, ERROR_ACCESS_DENIED),
              "CertOpenStore failed, MY, last error = 0x5, description = " + denied + ".");
    EXPECT_EQ(Report("CertOpenStore failed", nullptr, 1, ERROR_ACCESS_DENIED),
              "CertOpenStore failed, last error = 0x5, description = " + denied + ".");
    // Without a description the sentence closes right after the hex code.
    EXPECT_EQ(Report("CryptSignMessage", "CryptSignMessage fialed", 1, kUndescribed),
              "CryptSignMessage, CryptSignMessage fialed, last error = 0x2000abcd.");
    EXPECT_EQ(Report("CryptSignMessage failed", nullptr, 1, kUndescribed),
              "CryptSignMessage failed, last error = 0x2000abcd.");
}

TEST(ReportError, CryptoCodeInLowerCaseHexWithItsDescription) {
    const std::string keyset = SystemDescription(static_cast<DWORD>(NTE_BAD_KEYSET));
    if (conformance::OnPosixLayer()) {
        EXPECT_EQ(keyset, "Keyset does not exist");
    }
    const std::string text =
        Report("CryptAcquireContext failed", nullptr, 1, static_cast<DWORD>(NTE_BAD_KEYSET));
    // Whether the system describes this code depends on the platform, so the expected form follows
    // what SystemDescription found.
    if (keyset.empty()) {
        EXPECT_EQ(text, "CryptAcquireContext failed, last error = 0x80090016.");
    } else {
        EXPECT_EQ(text, "CryptAcquireContext failed, last error = 0x80090016, description = " +
                            keyset + ".");
    }
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "the description's line break is dropped";
}

// Looking up a description can itself change the last error, above all when it fails, so both a
// described and an undescribed code are tried.
TEST(ReportError, LeavesTheThreadsLastErrorAsItFoundIt) {
    Report("step failed", nullptr, 1, static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    Report("step failed", nullptr, 1, kUndescribed);
    EXPECT_EQ(GetLastError(), kUndescribed);
}

TEST(ReportError, LongTextIsCutAfter2047Characters) {
    const std::string context(3000, 'c');
    EXPECT_EQ(Report(context.c_str(), nullptr, 0, 0), context.substr(0, 2047));
    EXPECT_EQ(Report(context.c_str(), "detail", 1, ERROR_ACCESS_DENIED), context.substr(0, 2047));

    // "ctx, " and the message take 5 + 2040 = 2045 characters, so just the ", " of the error part
    // fits before the cut at 2047.
    const std::string message(2040, 'm');
    const std::string text = Report("ctx", message.c_str(), 1, kUndescribed);
    EXPECT_EQ(text.size(), 2047u);
    EXPECT_EQ(text, ("ctx, " + message + ", last error = 0x2000abcd.").substr(0, 2047));
}

TEST(ReportError, OnlyTheLatestReportIsKept) {
    // The first text is far longer than "second", so leftovers of it would show in the comparison.
    const std::string context(1500, 'a');
    Report(context.c_str(), "first", 0, 0);
    EXPECT_EQ(Report("second", nullptr, 0, 0), "second");
}

TEST(GetLastErrorText, ReturnsAFreshCopyEachTime) {
    ReportError("copy", nullptr);
    // Both copies are held at once. Had the first been freed before the second call, the allocator
    // could have returned the same address again.
    char* first = GetLastErrorText();
    char* second = GetLastErrorText();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // Writing into one copy shows that neither the other copy nor the stored message shares its
    // memory.
    first[0] = 'X';
    EXPECT_STREQ(second, "copy");
    EXPECT_EQ(LastErrorText(), "copy") << "reading leaves the message in place";
    std::free(first);
    std::free(second);
}

}  // namespace

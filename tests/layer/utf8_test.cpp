// The layer's UTF-8 codec: a table of well-formed and malformed bytes, read the same way by the
// codec and by MultiByteToWideChar, and the way back.
#include <gtest/gtest.h>

#include <string>

#include "utf8.h"
#include "windows.h"

namespace {

using namespace quill::posix;

struct Case {
    const char* what;
    std::string bytes;
    std::u32string text;  // what it reads as
    bool valid;
};

const Case kCases[] = {
    {"ASCII", "AB", U"AB", true},
    {"two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", U"\u00E9\u4E2D\U0001F600",
     true},
    {"the last scalar value", "\xF4\x8F\xBF\xBF", U"\U0010FFFF", true},
    {"overlong slash",
     "A\xC0\xAF"
     "B",
     U"A\uFFFD\uFFFDB", false},
    {"overlong three bytes", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD", false},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},
    {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},
    {"F5 and up", "\xF5\x80", U"\uFFFD\uFFFD", false},
    {"lone continuation",
     "\x80"
     "A",
     U"\uFFFDA", false},
    {"truncated sequence is one U+FFFD",
     "\xE4\xB8"
     "A",
     U"\uFFFDA", false},
    {"truncated at the end", "A\xF0\x9F\x98", U"A\uFFFD", false},
};

std::u32string Decoded(const std::string& bytes, bool* valid) {
    std::u32string out;
    *valid = utf8::DecodeAll(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             [&out](char32_t c) { out.push_back(c); });
    return out;
}

TEST(Utf8, ReadsAsTheTextConversionsDo) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        bool valid = !c.valid;
        EXPECT_EQ(Decoded(c.bytes, &valid), c.text);
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(utf8::IsValid(c.bytes), c.valid);

        std::wstring wide = utf8::ToWide(c.bytes);
        EXPECT_EQ(std::u32string(wide.begin(), wide.end()), c.text);
        std::wstring strict;
        EXPECT_EQ(utf8::ToWideStrict(c.bytes, &strict), c.valid);

        // MultiByteToWideChar agrees character for character.
        WCHAR converted[16] = {};
        int n = MultiByteToWideChar(CP_UTF8, 0, c.bytes.data(), static_cast<int>(c.bytes.size()),
                                    converted, 16);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::u32string(converted, converted + n), c.text);
    }
}

TEST(Utf8, WideTextOut) {
    EXPECT_EQ(utf8::FromWide(nullptr), "");
    EXPECT_EQ(utf8::FromWide(L"A\u00E9\u4E2D\U0001F600"), "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    // A UTF-16 pair that reached wide text unconverted is one character.
    const WCHAR pair[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(utf8::FromWide(pair), "\xF0\x9F\x98\x80");
    // A lone surrogate or a value past U+10FFFF is U+FFFD, or a failure when strict.
    const WCHAR lone[] = {'A', 0xD800, 'B', static_cast<WCHAR>(0x110000), 0};
    EXPECT_EQ(utf8::FromWide(lone),
              "A\xEF\xBF\xBD"
              "B\xEF\xBF\xBD");
    std::string out;
    EXPECT_FALSE(utf8::FromWideStrict(lone, &out));
    EXPECT_TRUE(utf8::FromWideStrict(L"\u00E9", &out));
    EXPECT_EQ(out, "\xC3\xA9");
    unsigned char bytes[4];
    EXPECT_EQ(utf8::Encode(0xDC00, bytes), 3u);  // written as U+FFFD
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "\xEF\xBF\xBD");
}

}  // namespace

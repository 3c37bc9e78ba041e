// The encodings against fixed vectors (RFC 4648 for base64), the line-feed rules of the encoder,
// every return code of the decoder, and the text conversions on both builds.
#include "util/encodings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "conformance.h"
#include "quill_base64.h"

namespace {

// Frees the buffers that the encoding functions hand to their caller with std::free; the default
// deleter of unique_ptr would call delete on them, which does not match.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;
using Bytes = std::unique_ptr<BYTE, FreeDeleter>;
// A BSTR points just past its stored length, so it has to go back through SysFreeString and not
// through std::free.
struct BstrDeleter {
    void operator()(BSTR s) const { SysFreeString(s); }
};
using Bstr = std::unique_ptr<WCHAR, BstrDeleter>;

// The length is passed separately, so zero bytes inside the input are encoded too. A null result
// fails the test and becomes an empty string, which lets the caller's own checks go on.
std::string Encode(const std::string& bytes) {
    Text text(
        b64encode(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<int>(bytes.size())));
    EXPECT_NE(text, nullptr);
    return text ? std::string(text.get()) : std::string();
}

// Decodes text; returns the code and leaves the bytes in *out.
int Decode(const char* text, std::string* out) {
    BYTE* buffer = nullptr;
    int length = -1;
    const int code = b64decode(text, &buffer, &length);
    // Takes ownership before the checks, so the buffer is freed whichever branch runs; a null
    // pointer is simply not freed.
    Bytes owned(buffer);
    if (code == 0) {
        EXPECT_NE(buffer, nullptr);
        // Built from the reported length and not from a terminator, so decoded zero bytes survive.
        out->assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    } else {
        EXPECT_EQ(buffer, nullptr) << "a failed decode hands over no buffer";
    }
    return code;
}

// Repeatable test bytes: 7, 138, then 269 & 0xFF = 13. Because 131 is odd, 256 consecutive
// positions take on every byte value once.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

// Inputs of one, two and three bytes past a full group give two, one and no padding characters.
// The last vector uses bytes above 0x7F and reaches "/" in the alphabet.
TEST(B64Encode, StandardVectors) {
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"A", "QQ=="},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Encode(c.bytes), c.text) << "bytes: " << c.bytes;
}

// A line holds 18 groups of 3 bytes, 54 in all. The line feed follows the 18th full group even
// when the input ends there, so 54 bytes give 73 characters.
TEST(B64Encode, LineFeedAfterEvery72CharactersOfFullGroups) {
    const std::string line(72, 'A');  // 54 zero bytes encode to 72 "A"
    const std::string zeros54(54, '\0');
    EXPECT_EQ(Encode(zeros54), line + "\n");
    EXPECT_EQ(Encode(zeros54 + std::string(1, '\0')), line + "\nAA==");
    EXPECT_EQ(Encode(zeros54 + std::string(2, '\0')), line + "\nAAA=");
    // 52 bytes are 17 full groups (68 characters) and one byte left over. "AA==" fills the line to
    // 72, but no line feed follows a padded group.
    EXPECT_EQ(Encode(std::string(52, '\0')), std::string(68, 'A') + "AA==")
        << "the final partial group never starts a new line";
    EXPECT_EQ(Encode(std::string(108, '\0')), line + "\n" + line + "\n");
}

TEST(B64Encode, LinesAreFullLengthAndRoundTrip) {
    for (size_t n = 0; n <= 400; ++n) {
        const std::string bytes = Pattern(n);
        const std::string text = Encode(bytes);
        size_t start = 0;
        // start is the position after the last line feed, so lf - start is the length of the line
        // just ended.
        for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
            ASSERT_EQ(lf - start, 72u) << "length " << n;
            start = lf + 1;
        }
        // The rest may be a full 72 characters without a line feed, as with 52 bytes, but not
        // longer.
        ASSERT_LT(text.size() - start, 73u);
        std::string decoded;
        ASSERT_EQ(Decode(text.c_str(), &decoded), 0) << "length " << n;
        ASSERT_EQ(decoded, bytes) << "length " << n;
    }
}

TEST(B64Encode, LargeBufferRoundTrips) {
    const std::string bytes = Pattern(600000);
    const std::string text = Encode(bytes);
    // 200000 groups give 800000 characters, and the integer division gives 11111 line feeds; the 6
    // bytes left over form a short last line without one.
    EXPECT_EQ(text.size(), 800000u + 600000 / 54);
    std::string decoded;
    ASSERT_EQ(Decode(text.c_str(), &decoded), 0);
    EXPECT_EQ(decoded, bytes);
}

TEST(B64Encode, RefusesInvalidArguments) {
    EXPECT_EQ(b64encode(nullptr, 3), nullptr);
    EXPECT_EQ(b64encode(reinterpret_cast<const BYTE*>("abc"), -1), nullptr);
    // A null pointer with length 0 is valid input: the result is an allocated empty string, unlike
    // the null returned for an error.
    Text empty(b64encode(nullptr, 0));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
}

// 0 is success, 1 misplaced padding, 2 a character count that is not a multiple of four once white
// space is skipped, 3 a character outside the alphabet. The URL-safe "-" and "_" count as outside.
TEST(B64Decode, Codes) {
    const struct {
        const char* text;
        int code;
        std::string bytes;
    } cases[] = {
        {"QQ==", 0, "A"},
        {"QUI=", 0, "AB"},
        {"QUJD", 0, "ABC"},
        {"QUJDQQ==", 0, "ABCA"},
        {"", 0, ""},
        {" \t\n\v\f\r", 0, ""},
        {"\r\nQ\nU\rJ D\t", 0, "ABC"},
        {"QUJD\r\nQUJD\n", 0, "ABCABC"},
        {"QQ==QUJD", 1, ""},  // padding before a further quartet
        {"QUI=QUJD", 1, ""},
        {"QUJ", 2, ""},
        {"QUJDQ", 2, ""},
        {"QU-J", 3, ""},
        {"QU_J", 3, ""},
        {"QUJ\x80", 3, ""},
        {"QUJ\xff", 3, ""},
        {"QUJ.", 3, ""},
    };
    for (const auto& c : cases) {
        std::string bytes;
        EXPECT_EQ(Decode(c.text, &bytes), c.code) << "text: " << c.text;
        // Decode leaves its output untouched on failure, so the bytes mean something only with
        // code 0.
        if (c.code == 0) {
            EXPECT_EQ(bytes, c.bytes) << "text: " << c.text;
        }
    }
    // A null text shares code 1 with misplaced padding.
    EXPECT_EQ(b64decode(nullptr, nullptr, nullptr), 1);
}

TEST(B64Decode, OutPointersAreOptional) {
    int length = -1;
    EXPECT_EQ(b64decode("QUJD", nullptr, &length), 0);
    EXPECT_EQ(length, 3);
    BYTE* bytes = nullptr;
    EXPECT_EQ(b64decode("QUI=", &bytes, nullptr), 0);
    Bytes owned(bytes);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::memcmp(bytes, "AB", 2), 0);
    EXPECT_EQ(b64decode("QUJD", nullptr, nullptr), 0);
}

TEST(B64Decode, FailureLeavesTheOutPointersAlone) {
    // Decode starts from a null buffer and could not tell "left alone" from "set to null". A real
    // address and an unlikely length show any write.
    BYTE sentinel = 0;
    BYTE* bytes = &sentinel;
    int length = 12345;
    EXPECT_EQ(b64decode("QQ==QUJD", &bytes, &length), 1);
    EXPECT_EQ(bytes, &sentinel);
    EXPECT_EQ(length, 12345);
}

// The bridge's frames read base64 strictly: whole padded groups only, nothing else around them.
TEST(Base64Strict, WholePaddedGroupsOnly) {
    const struct {
        const char* text;
        bool accepted;
        const char* bytes;
    } cases[] = {
        {"", true, ""},        {"QQ==", true, "A"},        {"QUI=", true, "AB"},
        {"QUJD", true, "ABC"}, {"QUJDRA==", true, "ABCD"}, {"QQ", false, ""},
        {"QQ=", false, ""},    {"QQ=A", false, ""},        {"Q===", false, ""},
        {"=QQQ", false, ""},   {"QQ==QUJD", false, ""},    {"QU JD", false, ""},
        {"QUJD\n", false, ""}, {"QUJ*", false, ""},        {"QUJ\xC3", false, ""},
    };
    for (const auto& c : cases) {
        std::string bytes = "left over";
        EXPECT_EQ(quill::base64::DecodeStrict(c.text, &bytes), c.accepted) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
    // What the coder writes, it reads back.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    std::string back;
    ASSERT_TRUE(quill::base64::DecodeStrict(quill::base64::Encode(all.data(), all.size()), &back));
    EXPECT_EQ(back, all);
}

// The refused characters include the direct neighbours of the accepted ranges: "/" and ":" around
// the digits, "@" and "G", "`" and "g" around the letters.
TEST(Hex, CharValue) {
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                 {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'\0', -1},
                 {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\x80', -1}};
    for (const auto& c : cases)
        EXPECT_EQ(hexCharValue(c.c), c.value) << "char " << int(c.c);
}

// The result counts decoded bytes without the terminating zero: "0a1B" returns 2 but writes three
// bytes. A bad pair returns -1 and writes no terminator.
TEST(Hex, Decode) {
    const struct {
        const char* text;
        int result;
        std::vector<BYTE> bytes;  // what is written, the terminating zero included
    } cases[] = {
        {"0a1B", 2, {0x0A, 0x1B, 0x00}},
        {"abc", 1, {0xAB, 0x00}},  // a final odd digit is ignored
        {"", 0, {0x00}},
        {"0g", -1, {}},
        {"00zz", -1, {0x00}},  // bytes before the bad pair stay written
        {"FFfe00", 3, {0xFF, 0xFE, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        BYTE out[8];
        // No case expects 0xCC, so a byte still holding it was not written.
        std::memset(out, 0xCC, sizeof(out));
        EXPECT_EQ(hex2Byte(c.text, out), c.result) << "text: " << c.text;
        for (size_t i = 0; i < c.bytes.size(); ++i)
            EXPECT_EQ(out[i], c.bytes[i]) << c.text << " " << i;
        EXPECT_EQ(out[c.bytes.size()], 0xCC) << "nothing written beyond, text: " << c.text;
    }
}

// Lengths 0 to 9 cover the empty buffer and odd lengths, whose middle byte stays in place; {1, 2,
// 3} must become {3, 2, 1}.
TEST(ReverseBytes, InPlace) {
    for (int n = 0; n <= 9; ++n) {
        std::vector<BYTE> bytes(static_cast<size_t>(n)), expected(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            bytes[i] = static_cast<BYTE>(i + 1);
            expected[n - 1 - i] = static_cast<BYTE>(i + 1);
        }
        EXPECT_EQ(reverseBytesString(bytes.data(), n), 1);
        EXPECT_EQ(bytes, expected) << "length " << n;
    }
}

// The cases after the ASCII one need two, three and four UTF-8 bytes per character.
TEST(WideToUtf8, Conversions) {
    EXPECT_EQ(wideToUtf8(nullptr), nullptr);
    EXPECT_EQ(wideToUtf8(L""), nullptr) << "the empty text gives nothing";
    const struct {
        const WCHAR* wide;
        const char* utf8;
    } cases[] = {
        {L"CN=Test", "CN=Test"},
        {L"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
        {L"\u4e2d\u6587", "\xe4\xb8\xad\xe6\x96\x87"},
        {L"\U0001F600", "\xf0\x9f\x98\x80"},  // a surrogate pair on Windows, one unit here
    };
    for (const auto& c : cases) {
        Text text(wideToUtf8(c.wide));
        ASSERT_NE(text, nullptr) << c.utf8;
        EXPECT_STREQ(text.get(), c.utf8);
    }
}

TEST(Utf8ToAnsi, Conversions) {
    EXPECT_EQ(utf8ToAnsi(nullptr), nullptr);
    EXPECT_EQ(utf8ToAnsi(""), nullptr) << "the empty text gives nothing";
    Text ascii(utf8ToAnsi("C:\\data\\file 1.txt"));
    ASSERT_NE(ascii, nullptr);
    EXPECT_STREQ(ascii.get(), "C:\\data\\file 1.txt");

    // "é" exists in every ANSI code page the plug-in meets (and CP_ACP is UTF-8 on POSIX):
    // whatever its bytes, they read back as the same character.
    Text accented(utf8ToAnsi("caf\xc3\xa9"));
    ASSERT_NE(accented, nullptr);
    WCHAR back[16] = {};
    // The length -1 converts the terminator as well, and a result of 0 would mean failure.
    ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, accented.get(), -1, back, 16), 0);
    EXPECT_EQ(std::wstring(back), L"caf\u00e9");
    if (conformance::OnPosixLayer()) {
        EXPECT_STREQ(accented.get(), "caf\xc3\xa9");
    }
}

TEST(Utf8ToBstr, Conversions) {
    EXPECT_EQ(utf8ToBstr(nullptr), nullptr);
    EXPECT_EQ(utf8ToBstr(""), nullptr);
    const struct {
        const char* utf8;
        const WCHAR* wide;
    } cases[] = {
        {"RSA 2048", L"RSA 2048"},
        {"\xc3\xa9\xe4\xb8\xad", L"\u00e9\u4e2d"},
        {"\xf0\x9f\x98\x80", L"\U0001F600"},
    };
    for (const auto& c : cases) {
        Bstr s(utf8ToBstr(c.utf8));
        ASSERT_NE(s, nullptr) << c.utf8;
        EXPECT_EQ(std::wstring(s.get()), std::wstring(c.wide));
        // SysStringLen reads the stored length, so a terminator counted by mistake shows here,
        // while the comparison above stops at the first zero.
        EXPECT_EQ(SysStringLen(s.get()), std::wstring(c.wide).size())
            << "exactly the converted length";
    }
}

// Results are exactly -1, 0 or 1, not just a sign, and a prefix sorts before the longer text.
// Folding to upper case instead would reverse the "[" case, since "A" is 0x41.
TEST(CompareNoCase, FoldsAsciiOnly) {
    const struct {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"SHA256", "sha256", 0},
        {"Md5", "mD5", 0},
        {"", "", 0},
        {"a", "b", -1},
        {"B", "a", 1},
        {"abc", "abcd", -1},
        {"abcd", "ABC", 1},
        {"[", "A", -1},                // "A" folds to "a" (0x61) before comparing with "[" (0x5B)
        {"\xc3\x89", "\xc3\xa9", -1},  // "É" and "é" differ: no folding beyond ASCII
        {"\x80", "z", 1},              // bytes compare as unsigned
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareNoCase(c.a, c.b), c.result) << '"' << c.a << "\" vs \"" << c.b << '"';
    }
}

}  // namespace

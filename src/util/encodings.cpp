// Table-driven codecs: no per-character allocation, every output sized before it is written.
#include "util/encodings.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineLength = 72;

// Decode table: 0..63 for the alphabet, 0 for "=", kSkip for the six whitespace characters and
// kInvalid for every other byte (0x80 and above included).
constexpr unsigned char kInvalid = 0xFF;
constexpr unsigned char kSkip = 0xFE;

struct DecodeTable {
    unsigned char value[256];
    constexpr DecodeTable() : value() {
        for (int i = 0; i < 256; ++i)
            value[i] = kInvalid;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = i;
        value[static_cast<unsigned char>('=')] = 0;
        const char whitespace[] = " \t\n\v\f\r";
        for (int i = 0; whitespace[i] != 0; ++i) {
            value[static_cast<unsigned char>(whitespace[i])] = kSkip;
        }
    }
};
constexpr DecodeTable kDecode;

// The next significant character at or after *s, moving *s past it.
inline unsigned char NextSignificant(const unsigned char*& s) {
    while (kDecode.value[*s] == kSkip)
        ++s;
    return *s++;
}

// A zero-filled narrow text of count wide characters in codePage, or nullptr when they convert
// to nothing.
char* NarrowFromWide(UINT codePage, const WCHAR* wide, int count) {
    if (count <= 0)
        return nullptr;
    int size = WideCharToMultiByte(codePage, 0, wide, count, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return nullptr;
    char* out = static_cast<char*>(std::calloc(static_cast<size_t>(size) + 1, 1));
    if (out == nullptr)
        return nullptr;
    if (WideCharToMultiByte(codePage, 0, wide, count, out, size, nullptr, nullptr) <= 0) {
        std::free(out);
        return nullptr;
    }
    return out;
}

// Length of a text as the int the conversion calls take, or -1 when it is too long for them.
int TextLength(const char* text) {
    size_t n = text == nullptr ? 0 : std::strlen(text);
    return n > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(n);
}

inline unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

char* b64encode(const BYTE* data, int length) {
    if (length < 0 || (length > 0 && data == nullptr))
        return nullptr;
    const size_t groups = static_cast<size_t>(length) / 3;
    const size_t size = 4 * groups + 5 + (4 * groups + 75) / kLineLength;
    char* out = static_cast<char*>(std::malloc(size));
    if (out == nullptr)
        return nullptr;

    char* p = out;
    const BYTE* s = data;
    int lineChars = 0;
    for (size_t g = 0; g < groups; ++g, s += 3) {
        const unsigned v = (unsigned{s[0]} << 16) | (unsigned{s[1]} << 8) | s[2];
        p[0] = kAlphabet[v >> 18];
        p[1] = kAlphabet[(v >> 12) & 0x3F];
        p[2] = kAlphabet[(v >> 6) & 0x3F];
        p[3] = kAlphabet[v & 0x3F];
        p += 4;
        lineChars += 4;
        if (lineChars == kLineLength) {
            *p++ = '\n';
            lineChars = 0;
        }
    }
    // The final partial group never counts towards a line and is never followed by a line feed.
    switch (length % 3) {
        case 1:
            p[0] = kAlphabet[s[0] >> 2];
            p[1] = kAlphabet[(s[0] & 0x03) << 4];
            p[2] = '=';
            p[3] = '=';
            p += 4;
            break;
        case 2:
            p[0] = kAlphabet[s[0] >> 2];
            p[1] = kAlphabet[((s[0] & 0x03) << 4) | (s[1] >> 4)];
            p[2] = kAlphabet[(s[1] & 0x0F) << 2];
            p[3] = '=';
            p += 4;
            break;
        default:
            break;
    }
    *p = '\0';
    return out;
}

int b64decode(const char* text, BYTE** bytes, int* length) {
    if (text == nullptr)
        return 1;

    size_t count = 0;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s != 0; ++s) {
        const unsigned char v = kDecode.value[*s];
        if (v == kInvalid)
            return 3;
        if (v != kSkip)
            ++count;
    }
    if (count % 4 != 0)
        return 2;

    const size_t quartets = count / 4;
    // A result that an int length cannot carry, or no memory for it, is a failure too.
    if (quartets > static_cast<size_t>(INT_MAX) / 3)
        return 1;
    BYTE* out = static_cast<BYTE*>(std::malloc(quartets * 3 + 1));
    if (out == nullptr)
        return 1;

    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    BYTE* o = out;
    size_t q = 0;
    bool padded = false;
    for (; q < quartets; ++q) {
        // At least four significant characters remain, so s[0..3] lie within the text. Four
        // alphabet characters in a row without padding are the common case.
        const unsigned v0 = kDecode.value[s[0]], v1 = kDecode.value[s[1]];
        const unsigned v2 = kDecode.value[s[2]], v3 = kDecode.value[s[3]];
        if ((v0 | v1 | v2 | v3) < 64 && s[2] != '=' && s[3] != '=') {
            const unsigned v = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
            o[0] = static_cast<BYTE>(v >> 16);
            o[1] = static_cast<BYTE>((v >> 8) & 0xFF);
            o[2] = static_cast<BYTE>(v & 0xFF);
            o += 3;
            s += 4;
            continue;
        }

        const unsigned char c0 = NextSignificant(s);
        const unsigned char c1 = NextSignificant(s);
        const unsigned char c2 = NextSignificant(s);
        const unsigned char c3 = NextSignificant(s);
        const unsigned a = kDecode.value[c0], b = kDecode.value[c1];
        const unsigned c = kDecode.value[c2], d = kDecode.value[c3];
        *o++ = static_cast<BYTE>((a << 2) | (b >> 4));
        if (c2 == '=') {
            padded = true;
            break;
        }
        *o++ = static_cast<BYTE>(((b << 4) | (c >> 2)) & 0xFF);
        if (c3 == '=') {
            padded = true;
            break;
        }
        *o++ = static_cast<BYTE>(((c << 6) | d) & 0xFF);
    }
    if (padded && q + 1 < quartets) {
        std::free(out);
        return 1;
    }

    if (length != nullptr)
        *length = static_cast<int>(o - out);
    if (bytes != nullptr) {
        *bytes = out;
    } else {
        std::free(out);
    }
    return 0;
}

int hexCharValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int hex2Byte(const char* hex, BYTE* out) {
    if (hex == nullptr || out == nullptr)
        return -1;
    const int length = TextLength(hex);
    if (length < 0)
        return -1;
    const int pairs = length / 2;
    for (int i = 0; i < pairs; ++i) {
        const int high = hexCharValue(hex[2 * i]);
        const int low = hexCharValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return -1;
        out[i] = static_cast<BYTE>((high << 4) | low);
    }
    out[pairs] = 0;
    return pairs;
}

int reverseBytesString(BYTE* bytes, int length) {
    for (int i = 0; i < length / 2; ++i) {
        const BYTE t = bytes[i];
        bytes[i] = bytes[length - 1 - i];
        bytes[length - 1 - i] = t;
    }
    return 1;
}

char* wideToUtf8(const WCHAR* text) {
    if (text == nullptr)
        return nullptr;
    const size_t n = std::wcslen(text);
    if (n > static_cast<size_t>(INT_MAX))
        return nullptr;
    return NarrowFromWide(CP_UTF8, text, static_cast<int>(n));
}

char* utf8ToAnsi(const char* text) {
    if (text == nullptr)
        return nullptr;
    // With the terminator: the count includes it, so the empty text gives 1.
    const int wideCount = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (wideCount <= 1)
        return nullptr;
    BSTR wide = SysAllocStringLen(nullptr, static_cast<UINT>(wideCount));
    if (wide == nullptr)
        return nullptr;
    char* out = nullptr;
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, wideCount) == wideCount) {
        out = NarrowFromWide(CP_ACP, wide, wideCount - 1);
    }
    SysFreeString(wide);
    return out;
}

BSTR utf8ToBstr(const char* text) {
    const int length = TextLength(text);
    if (length <= 0)
        return nullptr;
    const int wideCount = MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
    if (wideCount <= 0)
        return nullptr;
    BSTR wide = SysAllocStringLen(nullptr, static_cast<UINT>(wideCount));
    if (wide == nullptr)
        return nullptr;
    if (MultiByteToWideChar(CP_UTF8, 0, text, length, wide, wideCount) != wideCount) {
        SysFreeString(wide);
        return nullptr;
    }
    return wide;
}

int compareNoCase(const char* a, const char* b) {
    // Folding while comparing gives the result of comparing folded copies, without the copies.
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a != nullptr ? a : "");
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b != nullptr ? b : "");
    for (;; ++x, ++y) {
        const unsigned char cx = FoldAscii(*x), cy = FoldAscii(*y);
        if (cx != cy)
            return cx < cy ? -1 : 1;
        if (cx == 0)
            return 0;
    }
}

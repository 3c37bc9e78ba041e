// Table-driven codecs: no per-character allocation, every output sized before it is written.
#include "util/encodings.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "quill_base64.h"
#include "quill_hex.h"

namespace {

constexpr size_t kLineLength = 72;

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
    // Lines of 72 characters of full groups; the final partial group never counts towards a line
    // and is never followed by a line feed.
    const size_t size = static_cast<size_t>(length), full = size / 3 * 3;
    const size_t chars = quill::base64::EncodedLength(size);
    char* out = static_cast<char*>(std::malloc(chars + chars / kLineLength + 1));
    if (out == nullptr)
        return nullptr;
    char* p = quill::base64::EncodeTo(out, data, full, kLineLength, "\n");
    p = quill::base64::EncodeTo(p, data + full, size - full);
    *p = '\0';
    return out;
}

int b64decode(const char* text, BYTE** bytes, int* length) {
    if (text == nullptr)
        return 1;
    size_t quartets = 0;
    switch (quill::base64::CountGroups(text, &quartets)) {
        case quill::base64::Status::kBadCharacter:
            return 3;
        case quill::base64::Status::kLength:
            return 2;
        default:
            break;
    }
    // A result that an int length cannot carry, or no memory for it, is a failure too.
    if (quartets > static_cast<size_t>(INT_MAX) / 3)
        return 1;
    BYTE* out = static_cast<BYTE*>(std::malloc(quartets * 3 + 1));
    if (out == nullptr)
        return 1;
    size_t written = 0;
    if (quill::base64::DecodeTo(text, quartets, out, &written) != quill::base64::Status::kOk) {
        std::free(out);
        return 1;
    }
    if (length != nullptr)
        *length = static_cast<int>(written);
    if (bytes != nullptr) {
        *bytes = out;
    } else {
        std::free(out);
    }
    return 0;
}

int hexCharValue(char c) {
    return quill::HexDigitValue(c);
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

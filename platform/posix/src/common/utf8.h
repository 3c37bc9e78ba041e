// The layer's one UTF-8 codec, used by the text conversions, certificate names, stores and
// providers alike, so every call reads the same bytes as the same text.
//
// Strict as Unicode and Windows are: no overlong forms (C0 AF is not '/'), no surrogates
// (ED A0 80), nothing above U+10FFFF. A malformed sequence counts as one U+FFFD covering its
// longest valid prefix (at least one byte), so "41 C0 AF 42" reads "A", U+FFFD, U+FFFD, "B".
// Wide text (WCHAR) is UTF-32 on this layer; UTF-16 pairs found in it are combined.
//
//   std::wstring name = utf8::ToWide(bytes);                  // U+FFFD for what is malformed
//   if (!utf8::ToWideStrict(bytes, &name)) return Fail(...);  // or refuse it
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "windows.h"

namespace quill::posix::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t cp;    // the character, or U+FFFD
    size_t length;  // bytes taken, at least 1
    bool valid;     // false when the bytes were malformed
};

// Decodes the character at s (n > 0 bytes available).
Decoded Decode(const unsigned char* s, size_t n);

// True for a Unicode scalar value (not a surrogate, not above U+10FFFF).
constexpr bool IsScalar(char32_t cp) {
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// Writes cp (a scalar value; anything else is written as U+FFFD) and returns its length, 1 to 4.
size_t Encode(char32_t cp, unsigned char out[4]);

// Hands each character of the text to emit(char32_t), U+FFFD for malformed bytes; true when the
// text was well formed.
template <typename Emit>
bool DecodeAll(const unsigned char* s, size_t n, Emit&& emit) {
    bool valid = true;
    for (size_t i = 0; i < n;) {
        const Decoded d = Decode(s + i, n - i);
        valid = valid && d.valid;
        emit(d.cp);
        i += d.length;
    }
    return valid;
}

// True for well-formed UTF-8.
bool IsValid(std::string_view text);

// The wide text of UTF-8, U+FFFD for what is malformed; the strict form fails instead.
std::wstring ToWide(std::string_view text);
bool ToWideStrict(std::string_view text, std::wstring* out);

// The UTF-8 of wide text (up to its terminator; nullptr is the empty text), U+FFFD for a lone
// surrogate or a value above U+10FFFF; the strict form fails instead.
std::string FromWide(const WCHAR* text);
bool FromWideStrict(const WCHAR* text, std::string* out);

}  // namespace quill::posix::utf8

// The strict UTF-8 codec (utf8.h).
#include "utf8.h"

namespace quill::posix::utf8 {

// Classifies the lead byte to get the number of continuation bytes and the range of the first one,
// then folds in six bits per continuation byte. s[0] is read before any check against n, so n must
// be at least 1; DecodeAll keeps to this by stopping at the end of the text.
Decoded Decode(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    if (c < 0x80)
        return {c, 1, true};
    size_t need;
    char32_t v;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        v = c & 0x0F;
        if (c == 0xE0)
            lo = 0xA0;  // no overlong forms
        if (c == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        v = c & 0x07;
        if (c == 0xF0)
            lo = 0x90;  // no overlong forms
        if (c == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kReplacement, 1, false};  // C0, C1 (always overlong), F5 to FF, a lone continuation
    }
    // A failure returns i, which leaves the offending byte unconsumed to start the next Decode.
    // For E2 82 41 the loop stops at i = 2: one U+FFFD covers E2 82, and 41 still decodes as "A".
    for (size_t i = 1; i <= need; ++i) {
        if (i >= n || s[i] < lo || s[i] > hi)
            return {kReplacement, i, false};
        // Without this reset E0 A0 80 would be refused, because its last byte lies below the A0
        // that E0 demands of the byte after it.
        lo = 0x80;
        hi = 0xBF;
        v = (v << 6) | (s[i] & 0x3F);
    }
    return {v, need + 1, true};
}

size_t Encode(char32_t cp, unsigned char out[4]) {
    if (!IsScalar(cp))
        cp = kReplacement;
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    // U+20AC lands here: the top four bits give E2, the middle six 82, the low six AC.
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

namespace {

const unsigned char* Bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Appends the UTF-8 of wide text to out; false at the first value that is no character when
// strict, else U+FFFD for it.
bool AppendWide(const WCHAR* text, bool strict, std::string* out) {
    for (const WCHAR* p = text; p != nullptr && *p != 0; ++p) {
        char32_t cp = static_cast<char32_t>(*p);
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
            continue;
        }
        // p[1] can be read because *p is not the terminator; at the end of the text it is 0, which
        // is no low surrogate. D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (IsHighSurrogate(cp) && IsLowSurrogate(static_cast<char32_t>(p[1]))) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(p[1]) - 0xDC00);
            ++p;
        }
        if (!IsScalar(cp) && strict)
            return false;
        unsigned char bytes[4];
        out->append(reinterpret_cast<const char*>(bytes), Encode(cp, bytes));
    }
    return true;
}

}  // namespace

bool IsValid(std::string_view text) {
    return DecodeAll(Bytes(text), text.size(), [](char32_t) {});
}

std::wstring ToWide(std::string_view text) {
    std::wstring out;
    // Each character takes at least one byte, so the byte count is an upper bound and the appends
    // never reallocate.
    out.reserve(text.size());
    DecodeAll(Bytes(text), text.size(),
              [&out](char32_t c) { out.push_back(static_cast<WCHAR>(c)); });
    return out;
}

// Decoding runs to the end even after a malformed sequence, so on false out holds the whole text
// with its replacements.
bool ToWideStrict(std::string_view text, std::wstring* out) {
    out->clear();
    out->reserve(text.size());
    return DecodeAll(Bytes(text), text.size(),
                     [out](char32_t c) { out->push_back(static_cast<WCHAR>(c)); });
}

std::string FromWide(const WCHAR* text) {
    std::string out;
    AppendWide(text, false, &out);
    return out;
}

// Unlike ToWideStrict, this stops at the first bad value, so on false out holds just the text
// before it.
bool FromWideStrict(const WCHAR* text, std::string* out) {
    out->clear();
    return AppendWide(text, true, out);
}

}  // namespace quill::posix::utf8

// Conversions between Duktape's string bytes and UTF-8.
#include "quillhost/text.h"

#include "browser/utf8_append.h"

#include <cstdint>
#include <cstring>

namespace quill::host {

namespace {

// Converts strings in both directions with one shared decoder, Decode, which checks a single
// sequence at a time. Both loops copy sequences that are the same in either form and rewrite only
// surrogates, four-byte characters and bytes that do not decode. Decode's surrogate switch is what
// separates the directions: surrogates are accepted from the engine and refused from outside.
bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed sequence at s[i] as the engine may hold it (surrogates allowed in
// three-byte form), with its code point; 0 when the byte starts no such sequence.
size_t Decode(std::string_view s, size_t i, bool allowSurrogates, uint32_t* cp) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char b = at(0);
    size_t left = s.size() - i;
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF && left >= 2 && IsContinuation(at(1))) {
        *cp = ((b & 0x1Fu) << 6) | (at(1) & 0x3Fu);
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF && left >= 3 && IsContinuation(at(1)) && IsContinuation(at(2))) {
        uint32_t c = ((b & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
        // Smaller values would fit in two bytes and are overlong. The bytes E2 82 AC give 0x2000 +
        // 0x80 + 0x2C, or U+20AC, and pass.
        if (c < 0x800)
            return 0;
        if (c >= 0xD800 && c <= 0xDFFF && !allowSurrogates)
            return 0;
        *cp = c;
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4 && left >= 4 && IsContinuation(at(1)) && IsContinuation(at(2)) &&
        IsContinuation(at(3))) {
        uint32_t c = ((b & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) |
                     (at(3) & 0x3Fu);
        // Rejects overlong forms after 0xF0 and values past the end of Unicode after 0xF4.
        if (c < 0x10000 || c > 0x10FFFF)
            return 0;
        *cp = c;
        return 4;
    }
    return 0;
}

// The end of the run of ASCII bytes from s[i], tested 32 bytes at a time, as four words whose
// top bits are all clear.
size_t AsciiRunEnd(std::string_view s, size_t i) {
    constexpr uint64_t kTopBits = 0x8080808080808080u;
    uint64_t words[4];
    for (; s.size() - i >= sizeof words; i += sizeof words) {
        std::memcpy(words, s.data() + i, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & kTopBits) != 0)
            break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80)
        ++i;
    return i;
}

// The end of the run from s[i] that both forms write alike: ASCII and the two- and three-byte
// sequences of code points that are no surrogates (a four-byte one is a surrogate pair in the
// engine; a byte that is no UTF-8 is escaped there), the sequences Decode takes, tested here
// without decoding. Page texts are mostly such runs, copied whole rather than a code point at a
// time.
size_t SharedRunEnd(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char b = at(i);
        const size_t left = s.size() - i;
        if (b < 0x80) {
            i = AsciiRunEnd(s, i);
        } else if (b >= 0xC2 && b <= 0xDF && left >= 2 && IsContinuation(at(i + 1))) {
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF && left >= 3 && IsContinuation(at(i + 1)) &&
                   IsContinuation(at(i + 2)) && !(b == 0xE0 && at(i + 1) < 0xA0) &&
                   !(b == 0xED && at(i + 1) >= 0xA0)) {
            i += 3;  // neither an overlong form nor a surrogate
        } else {
            break;
        }
    }
    return i;
}

}  // namespace

bool IsSharedText(std::string_view s) {
    return SharedRunEnd(s, 0) == s.size();
}

std::string EngineToUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (const size_t end = SharedRunEnd(s, i); end != i) {
            out.append(s.substr(i, end - i));
            i = end;
            continue;
        }
        uint32_t cp = 0;
        size_t n = Decode(s, i, true, &cp);
        if (n == 0) {
            out.push_back(s[i++]);  // raw byte: keep it
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            size_t m = i + n < s.size() ? Decode(s, i + n, true, &low) : 0;
            if (m == 3 && low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), &out);
                i += n + m;
                continue;
            }
            AppendUtf8(0xFFFD, &out);  // lone high surrogate: no UTF-8 form
        } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out.push_back(static_cast<char>(cp - 0xDC00));  // an escaped byte
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            AppendUtf8(0xFFFD, &out);
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string Utf8ToEngine(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (const size_t end = SharedRunEnd(s, i); end != i) {
            out.append(s.substr(i, end - i));
            i = end;
            continue;
        }
        uint32_t cp = 0;
        size_t n = Decode(s, i, false, &cp);
        if (n == 0) {
            AppendUtf8(0xDC00 + static_cast<unsigned char>(s[i]), &out);
            ++i;
        } else if (n == 4) {
            cp -= 0x10000;
            AppendUtf8(0xD800 + (cp >> 10), &out);
            AppendUtf8(0xDC00 + (cp & 0x3FF), &out);
            i += n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace quill::host

// Table-driven: no per-character allocation, every output sized before it is written.
#include "quill_base64.h"

namespace quill::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decode table: 0..63 for the alphabet, 0 for "=", kSkip for the six white space characters and
// kInvalid for every other byte (0x80 and above included).
constexpr unsigned char kInvalid = 0xFF;
constexpr unsigned char kSkip = 0xFE;
constexpr char kWhiteSpace[] = " \t\n\v\f\r";

struct DecodeTable {
    unsigned char value[256];
    constexpr DecodeTable() : value() {
        for (int i = 0; i < 256; ++i)
            value[i] = kInvalid;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        value[static_cast<unsigned char>('=')] = 0;
        for (int i = 0; kWhiteSpace[i] != 0; ++i)
            value[static_cast<unsigned char>(kWhiteSpace[i])] = kSkip;
    }
};
constexpr DecodeTable kDecode;

// The next significant character at or after *s, moving *s past it.
inline unsigned char NextSignificant(const unsigned char*& s) {
    while (kDecode.value[*s] == kSkip)
        ++s;
    return *s++;
}

}  // namespace

char* EncodeTo(char* out, const unsigned char* data, size_t size, size_t lineLength,
               std::string_view lineEnd) {
    // Whole lines at a time, so the inner loop does nothing but groups.
    const size_t perLine = lineLength / 4;
    char* p = out;
    const unsigned char* s = data;
    size_t groups = size / 3, onLine = 0;
    while (groups > 0) {
        const size_t n = perLine == 0 || groups < perLine ? groups : perLine;
        for (size_t g = 0; g < n; ++g, s += 3, p += 4) {
            const unsigned v = (unsigned{s[0]} << 16) | (unsigned{s[1]} << 8) | s[2];
            p[0] = kAlphabet[v >> 18];
            p[1] = kAlphabet[(v >> 12) & 0x3F];
            p[2] = kAlphabet[(v >> 6) & 0x3F];
            p[3] = kAlphabet[v & 0x3F];
        }
        groups -= n;
        if (n == perLine)
            p += lineEnd.copy(p, lineEnd.size());
        else
            onLine = n;
    }
    const size_t tail = size % 3;
    if (tail == 0)
        return p;
    p[0] = kAlphabet[s[0] >> 2];
    if (tail == 1) {
        p[1] = kAlphabet[(s[0] & 0x03) << 4];
        p[2] = '=';
    } else {
        p[1] = kAlphabet[((s[0] & 0x03) << 4) | (s[1] >> 4)];
        p[2] = kAlphabet[(s[1] & 0x0F) << 2];
    }
    p[3] = '=';
    p += 4;
    if (perLine != 0 && onLine + 1 == perLine)
        p += lineEnd.copy(p, lineEnd.size());
    return p;
}

std::string Encode(const void* data, size_t size, size_t lineLength, std::string_view lineEnd) {
    const size_t chars = EncodedLength(size);
    const size_t lines = lineLength != 0 ? chars / lineLength : 0;
    std::string text(chars + lines * lineEnd.size(), '\0');
    char* end =
        EncodeTo(&text[0], static_cast<const unsigned char*>(data), size, lineLength, lineEnd);
    text.resize(static_cast<size_t>(end - text.data()));
    return text;
}

namespace {
Status Counted(size_t count, size_t* groups) {
    if (count % 4 != 0)
        return Status::kLength;
    *groups = count / 4;
    return Status::kOk;
}
}  // namespace

Status CountGroups(std::string_view text, size_t* groups) {
    size_t count = 0;
    for (char c : text) {
        const unsigned char v = kDecode.value[static_cast<unsigned char>(c)];
        if (v == kInvalid)
            return Status::kBadCharacter;
        if (v != kSkip)
            ++count;
    }
    return Counted(count, groups);
}

Status CountGroups(const char* text, size_t* groups) {
    size_t count = 0;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s != 0; ++s) {
        const unsigned char v = kDecode.value[*s];
        if (v == kInvalid)
            return Status::kBadCharacter;
        if (v != kSkip)
            ++count;
    }
    return Counted(count, groups);
}

Status DecodeTo(const char* text, size_t groups, unsigned char* out, size_t* written) {
    // Reads at most the text's significant characters: CountGroups counted `groups` quartets.
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    unsigned char* o = out;
    size_t q = 0;
    bool padded = false;
    for (; q < groups; ++q) {
        // Four alphabet characters in a row without padding are the common case.
        const unsigned v0 = kDecode.value[s[0]], v1 = kDecode.value[s[1]];
        const unsigned v2 = kDecode.value[s[2]], v3 = kDecode.value[s[3]];
        if ((v0 | v1 | v2 | v3) < 64 && s[2] != '=' && s[3] != '=') {
            const unsigned v = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
            o[0] = static_cast<unsigned char>(v >> 16);
            o[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
            o[2] = static_cast<unsigned char>(v & 0xFF);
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
        *o++ = static_cast<unsigned char>((a << 2) | (b >> 4));
        if (c2 == '=') {
            padded = true;
            break;
        }
        *o++ = static_cast<unsigned char>(((b << 4) | (c >> 2)) & 0xFF);
        if (c3 == '=') {
            padded = true;
            break;
        }
        *o++ = static_cast<unsigned char>(((c << 6) | d) & 0xFF);
    }
    if (padded && q + 1 < groups)
        return Status::kPadding;
    *written = static_cast<size_t>(o - out);
    return Status::kOk;
}

bool DecodeStrict(std::string_view text, std::string* bytes) {
    bytes->clear();
    const size_t n = text.size();
    if (n % 4 != 0 || text.find_first_of(std::string_view(kWhiteSpace)) != std::string_view::npos)
        return false;
    // '=' only as the last one or two characters.
    const size_t pad = text.find('=');
    if (pad != std::string_view::npos &&
        (pad < n - 2 || text.find_first_not_of('=', pad) != std::string_view::npos))
        return false;
    size_t groups = 0;
    if (CountGroups(text, &groups) != Status::kOk)
        return false;
    bytes->resize(groups * 3);
    size_t written = 0;
    if (DecodeTo(text.data(), groups, reinterpret_cast<unsigned char*>(&(*bytes)[0]), &written) !=
        Status::kOk) {
        bytes->clear();
        return false;
    }
    bytes->resize(written);
    return true;
}

}  // namespace quill::base64

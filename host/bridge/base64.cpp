// Base64 for the bridge's frames.
#include "bridge/base64.h"

namespace quill::bridge {

namespace {
// Base64Encode packs three bytes into a 24-bit number and writes it as four letters of kAlphabet.
// Base64Decode reverses this, using Digit to turn a letter back into its index, so the table and
// the ranges in Digit must agree. Nothing is kept between calls.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Digit(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // The bytes 4D 61 6E give 0x4D616E, whose 6-bit groups 19, 22, 5 and 46 are written as
        // "TWFu".
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left over fills two letters: 4D gives 19 and 16, so "TQ==".
    if (i + 1 == bytes.size()) {
        unsigned v = b(i) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool Base64Decode(std::string_view text, std::string* bytes) {
    bytes->clear();
    if (text.size() % 4 != 0)
        return false;
    bytes->reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int d[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + static_cast<size_t>(k)];
            // Padding counts only in the last two places of the last group; elsewhere '=' reaches
            // Digit and is refused.
            if (c == '=' && last && k >= 2) {
                d[k] = 0;
                ++pad;
                continue;
            }
            // A letter after '=' ends the decoding, so "TQ=u" fails.
            if (pad > 0)
                return false;
            d[k] = Digit(c);
            if (d[k] < 0)
                return false;
        }
        unsigned v = (static_cast<unsigned>(d[0]) << 18) | (static_cast<unsigned>(d[1]) << 12) |
                     (static_cast<unsigned>(d[2]) << 6) | static_cast<unsigned>(d[3]);
        bytes->push_back(static_cast<char>(v >> 16));
        // Each '=' stands for one byte less: "TQ==" yields one byte, "TWE=" two.
        if (pad < 2)
            bytes->push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1)
            bytes->push_back(static_cast<char>(v & 0xFF));
    }
    return true;
}

}  // namespace quill::bridge

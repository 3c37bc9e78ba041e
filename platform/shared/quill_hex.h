// The value of one hexadecimal digit, for every reader of hexadecimal text: the layer's and the
// plug-in's.
#pragma once

namespace quill {

// 0 to 15, or -1 for a character that is no hexadecimal digit (either letter case).
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace quill

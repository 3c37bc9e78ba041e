#include "report/joined_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

char* NewJoinedText(std::initializer_list<std::string_view> pieces) {
    size_t length = 0;
    return NewJoinedText(
        pieces, [](size_t size) { return std::malloc(size); }, &length);
}

char* NewJoinedText(std::initializer_list<std::string_view> pieces, TextMemory allocate,
                    size_t* length) {
    size_t size = 1;
    for (std::string_view piece : pieces)
        size += piece.size();
    char* text = static_cast<char*>(allocate(size));
    if (text == nullptr)
        return nullptr;
    char* out = text;
    for (std::string_view piece : pieces) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    }
    *out = '\0';
    *length = size - 1;
    return text;
}

CPaddedNumber::CPaddedNumber(unsigned long long value, int width) {
    // snprintf returns the untruncated length, so it is capped at 23. Value 1234 with width 8
    // gives "00001234", length 8.
    const int n = std::snprintf(m_text, sizeof m_text, "%0*llu", width, value);
    m_length = n < 0 ? 0 : size_t(n) < sizeof m_text ? size_t(n) : sizeof m_text - 1;
}

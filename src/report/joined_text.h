// Result texts put together from pieces, sized from the pieces themselves: a length field that
// grows past its padding or a content of any size can never overrun a guessed size, and the
// content is copied once rather than pushed through printf.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

// Memory for a text of size bytes, its terminator counted, or nullptr when there is none.
using TextMemory = void* (*)(size_t size);

// A new text on the C runtime heap of the pieces one after another, or nullptr when it cannot be
// allocated.
char* NewJoinedText(std::initializer_list<std::string_view> pieces);

// The same written once into memory from allocate (a result that belongs in someone else's
// memory is not built first and copied after); *length is the text's length.
char* NewJoinedText(std::initializer_list<std::string_view> pieces, TextMemory allocate,
                    size_t* length);

// The decimal digits of a count, zero-padded to at least width digits (the "%08d" of the texts).
class CPaddedNumber {
  public:
    CPaddedNumber(unsigned long long value, int width);
    operator std::string_view() const { return std::string_view(m_text, m_length); }

  private:
    char m_text[24];
    size_t m_length;
};

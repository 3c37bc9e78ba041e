// UTF-8 text as UTF-16 and back, through the platform's MultiByteToWideChar and
// WideCharToMultiByte on both builds: the one widening helper of the module, the host programs,
// the tools and the tests.
#pragma once

#include <string>
#include <string_view>

#include "util/win32.h"

// The UTF-16 form of the text, embedded zero bytes included; empty when the text is empty or does
// not convert. The result is the only copy made, so a secret widened here is wiped with it alone.
inline std::wstring WidenUtf8(std::string_view text) {
    if (text.empty() || text.size() > 0x7FFFFFFF)
        return std::wstring();
    const int size = static_cast<int>(text.size());
    const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (count <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(count), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), size, &wide[0], count) != count)
        return std::wstring();
    return wide;
}

// The UTF-8 form of zero-terminated UTF-16 text; empty when it is empty or does not convert.
inline std::string NarrowToUtf8(const wchar_t* wide) {
    int count = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (count <= 1)
        return std::string();
    std::string text(static_cast<size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], count, nullptr, nullptr);
    text.resize(static_cast<size_t>(count - 1));
    return text;
}

// UTF-8 text as UTF-16, through the platform's MultiByteToWideChar on both builds: the one
// widening helper of the module, the host programs, the tools and the tests.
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

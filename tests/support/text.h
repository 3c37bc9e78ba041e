// Text conversions for tests, through the platform's own calls (UTF-8 both ways).
#pragma once

#include <string>

#include "util/wide_text.h"
#include "util/win32.h"

namespace support {

inline std::wstring Wide(const std::string& text) {
    return WidenUtf8(text);
}

inline std::string Narrow(const std::wstring& text) {
    if (text.empty())
        return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    // A failed sizing call gives 0, which ends as an empty string.
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                            nullptr, nullptr);
    return out;
}

}  // namespace support

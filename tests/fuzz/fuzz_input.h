// What the fuzz targets share: the input as the zero-terminated text a page would pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The bytes up to the first zero byte, as a zero-terminated text in a block of its own size.
inline std::string Text(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t zero = text.find('\0');
    if (zero != std::string::npos)
        text.resize(zero);
    text.shrink_to_fit();
    return text;
}

}  // namespace fuzz

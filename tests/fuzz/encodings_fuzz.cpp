// The text and binary encodings: base64 and hexadecimal decoding of script text (each result
// encoded again must decode to the same bytes), and the UTF-8 conversions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "util/encodings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::Text(data, size);

    BYTE* bytes = nullptr;
    int length = 0;
    if (b64decode(text.c_str(), &bytes, &length) == 0) {
        char* again = b64encode(bytes, length);
        BYTE* round = nullptr;
        int roundLength = 0;
        if (again == nullptr || b64decode(again, &round, &roundLength) != 0 ||
            roundLength != length || std::memcmp(round, bytes, static_cast<size_t>(length)) != 0)
            std::abort();
        std::free(round);
        std::free(again);
        std::free(bytes);
    }

    std::vector<BYTE> out(text.size() / 2 + 1);
    hex2Byte(text.c_str(), out.data());

    std::free(utf8ToAnsi(text.c_str()));
    if (BSTR wide = utf8ToBstr(text.c_str())) {
        std::free(wideToUtf8(wide));
        SysFreeString(wide);
    }
    std::vector<BYTE> reversed(data, data + size);
    reverseBytesString(reversed.data(), static_cast<int>(reversed.size()));
    return 0;
}

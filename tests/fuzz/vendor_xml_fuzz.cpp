// The vendor XML of SetUKeyVendor.
#include <cstdint>

#include "fuzz_input.h"
#include "ukey/ukey_manager.h"

// Passes the input, cut at its first zero byte, to SetUKeyVendor on a new CUKeyManager.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::Text(data, size);
    CUKeyManager manager;
    manager.SetUKeyVendor(text.c_str());
    return 0;
}

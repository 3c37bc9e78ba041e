// Fuzz target: the bridge's JSON reader on a request's bytes as a page could send them. What it
// reads must be written back as UTF-8 JSON that reads again into the same value, and ToUtf8 must
// make any bytes UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/json.h"

using quill::bridge::json::IsUtf8;
using quill::bridge::json::Parse;
using quill::bridge::json::ToUtf8;
using quill::bridge::json::Value;
using quill::bridge::json::Write;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!IsUtf8(ToUtf8(text)))
        std::abort();
    Value value;
    std::string error;
    if (!Parse(text, &value, &error)) {
        if (error.empty())
            std::abort();  // a refusal says why
        return 0;
    }
    const std::string written = Write(value);
    Value again;
    if (!IsUtf8(written) || !Parse(written, &again, &error) || Write(again) != written)
        std::abort();
    return 0;
}

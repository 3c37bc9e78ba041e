// Text between the script engine and the outside world. Duktape keeps strings as bytes in an
// extended UTF-8 where characters outside the BMP are surrogate pairs (CESU-8); files and the
// plug-in speak plain UTF-8. Bytes that are not UTF-8 survive the trip both ways: they enter the
// engine as the lone surrogates U+DC80..U+DCFF and leave it as the bytes they were.
#pragma once

#include <string>
#include <string_view>

namespace quill::host {

// Whether text is the same in both forms, with nothing to convert: ASCII, and UTF-8 without
// surrogates or characters outside the BMP (most page texts, Chinese ones among them).
bool IsSharedText(std::string_view text);

// Engine bytes to UTF-8 (surrogate pairs joined, escaped bytes restored).
std::string EngineToUtf8(std::string_view engine);
// UTF-8 (or any bytes) to engine bytes.
std::string Utf8ToEngine(std::string_view utf8);

}  // namespace quill::host

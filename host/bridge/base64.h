// Standard base64 (RFC 4648, with padding) for bytes that cross the channel.
#pragma once

#include <string>
#include <string_view>

namespace quill::bridge {

std::string Base64Encode(std::string_view bytes);
// False for text that is not strict padded base64.
bool Base64Decode(std::string_view text, std::string* bytes);

}  // namespace quill::bridge

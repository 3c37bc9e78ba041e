// The one base64 coder (RFC 4648 alphabet, '=' padding) behind every base64 text of the system:
// the plug-in's texts, the bridge's frames and the layer's CryptBinaryToStringA. Callers choose
// the line breaks and how strictly text is read; the alphabet, the groups and the decode table
// are here only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quill::base64 {

// Characters of the encoding of `size` bytes, line ends not counted.
inline size_t EncodedLength(size_t size) {
    return (size + 2) / 3 * 4;
}

// Writes the encoding of data[0, size) at out, with lineEnd after every lineLength characters
// (a multiple of 4; 0 for no lines), after the last line too when it is full. No terminator.
// Returns the end of what was written; room: EncodedLength(size) + the line ends.
char* EncodeTo(char* out, const unsigned char* data, size_t size, size_t lineLength = 0,
               std::string_view lineEnd = {});

// The same as a string.
std::string Encode(const void* data, size_t size, size_t lineLength = 0,
                   std::string_view lineEnd = {});

enum class Status {
    kOk,
    kPadding,       // padding before further groups
    kLength,        // significant characters not a multiple of 4
    kBadCharacter,  // a character outside the alphabet, '=' and (when skipped) white space
};

// Reading is lenient: white space (" \t\n\v\f\r") is skipped anywhere. Counts the text's groups,
// of a text given with its length or ending at its first zero byte.
Status CountGroups(std::string_view text, size_t* groups);
Status CountGroups(const char* text, size_t* groups);

// Decodes the text's `groups` groups (as CountGroups counted them) at out (room for 3 bytes a
// group); *written is the number of bytes.
Status DecodeTo(const char* text, size_t groups, unsigned char* out, size_t* written);

// Strict reading, for text that crosses a channel: no white space, whole groups, padding only at
// the end. False for anything else.
bool DecodeStrict(std::string_view text, std::string* bytes);

}  // namespace quill::base64

// Where tests find the tree's files: the sources (fixtures made by the scripts of each test
// folder, page scripts) and the build (programs, generated fixtures).
#pragma once

#include <string>

namespace support {

inline std::string SourcePath(const std::string& relative) {
    return std::string(QUILL_SOURCE_DIR) + "/" + relative;
}

inline std::string BinaryPath(const std::string& relative) {
    return std::string(QUILL_BINARY_DIR) + "/" + relative;
}

}  // namespace support

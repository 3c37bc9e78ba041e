// Installing on POSIX systems is done with files alone, by ./quill install.
#include <cstdio>

#include "bridge/install.h"

namespace quill::bridge {

int RunInstall(const std::vector<std::string>&) {
    std::fprintf(stderr,
                 "quillmark-bridge: on this system, install with ./quill install "
                 "[--user|--system]\n");
    return 2;
}

}  // namespace quill::bridge

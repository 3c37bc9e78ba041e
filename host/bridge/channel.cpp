// What the browser's channel does the same on every system; reading and writing the descriptors
// is in system_posix.cpp and system_win32.cpp.
#include "bridge/system.h"

namespace quill::bridge {

Channel::Read Channel::Skip(size_t n) {
    char buffer[65536];
    while (n > 0) {
        size_t step = n < sizeof buffer ? n : sizeof buffer;
        if (ReadExact(buffer, step) != Read::kOk)
            return Read::kBroken;
        n -= step;
    }
    return Read::kOk;
}

}  // namespace quill::bridge

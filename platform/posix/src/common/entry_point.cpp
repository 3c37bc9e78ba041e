// Call tracing under QUILL_TRACE: the channels are read once per process; each line is written
// with one call, so lines of threads tracing at once do not mix.
#include "entry_point.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quill::posix {
namespace {

struct ChannelName {
    Channel channel;
    const char* name;
};
constexpr ChannelName kChannels[] = {
    {Channel::kCrypt, "crypt"}, {Channel::kStore, "store"},   {Channel::kMsg, "msg"},
    {Channel::kText, "text"},   {Channel::kKernel, "kernel"}, {Channel::kDevice, "device"},
};

const char* NameOf(Channel channel) {
    for (const ChannelName& c : kChannels)
        if (c.channel == channel)
            return c.name;
    return "?";
}

// The channel bits of a QUILL_TRACE value such as "crypt,store" or "all".
unsigned ParseChannels(const char* value) {
    unsigned bits = 0;
    while (value != nullptr && *value != 0) {
        const char* end = std::strchr(value, ',');
        const size_t n = end != nullptr ? static_cast<size_t>(end - value) : std::strlen(value);
        if (n == 3 && std::strncmp(value, "all", 3) == 0)
            bits = ~0u;
        for (const ChannelName& c : kChannels)
            if (std::strlen(c.name) == n && std::strncmp(value, c.name, n) == 0)
                bits |= static_cast<unsigned>(c.channel);
        value = end != nullptr ? end + 1 : nullptr;
    }
    return bits;
}

unsigned TracedChannels() {
    static const unsigned bits = ParseChannels(std::getenv("QUILL_TRACE"));
    return bits;
}

}  // namespace

bool Tracing(Channel channel) {
    return (TracedChannels() & static_cast<unsigned>(channel)) != 0;
}

void Trace(Channel channel, const char* name, const char* format, ...) {
    if (!Tracing(channel))
        return;
    const DWORD lastError = GetLastError();  // tracing must not change what the caller sees
    // At most sizeof line - 2 characters of text, then the newline.
    char line[512];
    const size_t most = sizeof line - 2;
    int n = std::snprintf(line, most + 1, "%04lx:quill:%s:%s ",
                          static_cast<unsigned long>(syscall(SYS_gettid)), NameOf(channel), name);
    size_t used = n < 0 ? 0 : static_cast<size_t>(n) < most ? static_cast<size_t>(n) : most;
    va_list args;
    va_start(args, format);
    int m = std::vsnprintf(line + used, most + 1 - used, format, args);
    va_end(args);
    if (m > 0)
        used += static_cast<size_t>(m) < most - used ? static_cast<size_t>(m) : most - used;
    line[used++] = '\n';
    (void)!write(STDERR_FILENO, line, used);
    SetLastError(lastError);
}

namespace detail {

void TraceCall(Channel channel, const Call& call) {
    if (call.count == 0) {
        Trace(channel, call.name, "called");
        return;
    }
    // Each argument takes at most 2 + 20 characters: 12 of them fit the line.
    char text[Call::kMaxArgs * 24] = {};
    size_t used = 0;
    for (unsigned i = 0; i < call.count && used < sizeof text; ++i) {
        const char* separator = i == 0 ? "" : ", ";
        int n = (call.negative >> i & 1) != 0
                    ? std::snprintf(text + used, sizeof text - used, "%s%ld", separator,
                                    static_cast<long>(call.args[i]))
                    : std::snprintf(text + used, sizeof text - used, "%s%#lx", separator,
                                    static_cast<unsigned long>(call.args[i]));
        if (n < 0)
            break;
        used += static_cast<size_t>(n);
    }
    Trace(channel, call.name, "called (%s)", text);
}

void TraceResult(Channel channel, const char* name, std::uintptr_t result, bool failed) {
    if (failed)
        Trace(channel, name, "returned %#lx, last error %#lx", static_cast<unsigned long>(result),
              static_cast<unsigned long>(GetLastError()));
    else
        Trace(channel, name, "returned %#lx", static_cast<unsigned long>(result));
}

}  // namespace detail
}  // namespace quill::posix

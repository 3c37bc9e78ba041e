// Raising script errors from native functions. Duktape raises with longjmp, which skips C++
// destructors: a native function does its C++ work in a helper that returns first, keeping any
// message in this plain buffer, and raises only afterwards.
#pragma once

#include <duktape.h>

#include <cstdlib>

namespace quill::host {

struct Message {
    char text[512] = {0};
    bool set() const { return text[0] != '\0'; }
};

[[noreturn]] inline void Raise(duk_context* ctx, const Message& m) {
    // No C source position: page developers see their own script's frames.
    (void)duk_error_raw(ctx, DUK_ERR_ERROR, nullptr, 0, "%s", m.text);
    std::abort();  // duk_error does not return
}

// A native function around a helper that may fail: the helper's C++ work is over when it
// returns, and only then is its message raised. kResults values are left on the stack.
template <bool (*Work)(duk_context*, Message*), duk_ret_t kResults>
duk_ret_t Native(duk_context* ctx) {
    Message m;
    if (!Work(ctx, &m))
        Raise(ctx, m);
    return kResults;
}

}  // namespace quill::host

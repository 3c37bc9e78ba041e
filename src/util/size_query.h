// The caller's side of Windows' two-call protocol for a buffer and its size: ask the size, make
// room, call again. One place for it, so that every caller treats a failed size query, a failed
// allocation and a failed second call alike, and reports which one it was.
#pragma once

#include <vector>

#include "util/win32.h"

enum class SizedCall {
    kDone,        // the buffer holds the result, *size says how many bytes
    kSizeFailed,  // the size query failed: see the thread's last error
    kNoRoom,      // reserve gave no room
    kFillFailed,  // the second call failed: see the thread's last error
};

// call(void* out, DWORD* size) makes the Win32 call with out as its buffer (nullptr to ask the
// size); reserve(DWORD size) returns room for size bytes, or nullptr. *size starts at 0.
template <typename Call, typename Reserve>
SizedCall CallSized(Call&& call, Reserve&& reserve, DWORD* size) {
    *size = 0;
    if (!call(static_cast<void*>(nullptr), size))
        return SizedCall::kSizeFailed;
    void* room = reserve(*size);
    if (room == nullptr)
        return SizedCall::kNoRoom;
    return call(room, size) ? SizedCall::kDone : SizedCall::kFillFailed;
}

// The same into a byte vector, cut to what the second call wrote; empty unless kDone.
template <typename Call>
SizedCall CallSizedBytes(Call&& call, std::vector<BYTE>* out) {
    DWORD size = 0;
    const SizedCall result = CallSized(
        call,
        [out](DWORD needed) -> void* {
            out->assign(needed != 0 ? needed : 1, 0);  // room even for an empty answer
            return out->data();
        },
        &size);
    if (result == SizedCall::kDone)
        out->resize(size);
    else
        out->clear();
    return result;
}

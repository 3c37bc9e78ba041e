// Buffers of the local heap (LocalAlloc with LMEM_ZEROINIT, released once with LocalFree), the
// heap the request builders keep their encodings on, and the two-call protocol over them.
#pragma once

#include <memory>
#include <utility>

#include "report/error_report.h"
#include "util/size_query.h"
#include "util/win32.h"

struct CLocalFreeDeleter {
    void operator()(void* p) const { LocalFree(p); }
};

// A zero-filled block and its length.
struct CLocalBuffer {
    std::unique_ptr<BYTE, CLocalFreeDeleter> data;
    DWORD size = 0;

    explicit operator bool() const { return data != nullptr; }
    BYTE* get() const { return data.get(); }
};

// A zero-filled block of size bytes, or an empty buffer after the report "LocalAlloc failed".
CLocalBuffer AllocLocal(DWORD size);

// call(void* out, DWORD* size) by the two-call protocol into a new block cut to what the second
// call wrote; an empty buffer after the report `failure` (or "LocalAlloc failed").
template <typename Call>
CLocalBuffer FetchLocal(Call&& call, const char* failure) {
    CLocalBuffer buffer;
    DWORD size = 0;
    const SizedCall fetched = CallSized(
        std::forward<Call>(call),
        [&buffer](DWORD needed) {
            buffer = AllocLocal(needed);
            return static_cast<void*>(buffer.get());
        },
        &size);
    if (fetched != SizedCall::kDone) {
        if (fetched != SizedCall::kNoRoom)
            ReportSystemError(failure);
        return CLocalBuffer();
    }
    buffer.size = size;
    return buffer;
}

// CryptEncodeObject of the structure, both calls, into a new block; an empty buffer after the
// report "CryptEncodeObject failed" (or "LocalAlloc failed").
CLocalBuffer EncodeObject(DWORD encodingType, LPCSTR structType, const void* structInfo);

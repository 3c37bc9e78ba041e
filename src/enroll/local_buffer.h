// Buffers of the local heap (LocalAlloc with LMEM_ZEROINIT, released once with LocalFree), the
// heap the RSA request builder keeps its encodings on, and the two-call encoder over them.
#pragma once

#include <memory>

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

// CryptEncodeObject of the structure, both calls, into a new block; an empty buffer after the
// report "CryptEncodeObject failed" (or "LocalAlloc failed").
CLocalBuffer EncodeObject(DWORD encodingType, LPCSTR structType, const void* structInfo);

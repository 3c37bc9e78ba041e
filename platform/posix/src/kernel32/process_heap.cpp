// The process heap, on the C runtime heap: GetProcessHeap, HeapAlloc, HeapFree.
#include <windows.h>

#include <cstdlib>

#include "entry_point.h"

using namespace quill::posix;

namespace {
// Any non-null value works as the one heap's handle; it is never dereferenced.
int g_processHeap;
}  // namespace

extern "C" HANDLE WINAPI GetProcessHeap(void) {
    const Call call = Called(__func__);
    return Guard(Channel::kKernel, call, HANDLE{nullptr}, [] { return HANDLE{&g_processHeap}; });
}

extern "C" LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    return Guard(Channel::kKernel, Called(__func__, hHeap, dwFlags, dwBytes), LPVOID{nullptr},
                 [&]() -> LPVOID {
                     if (hHeap != &g_processHeap)
                         return nullptr;
                     const size_t size = dwBytes == 0 ? 1 : dwBytes;
                     return (dwFlags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(size, 1)
                                                              : std::malloc(size);
                 });
}

extern "C" BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
    return Guard(Channel::kKernel, Called(__func__, hHeap, dwFlags, lpMem), FALSE, [&] {
        if (hHeap != &g_processHeap)
            return Fail(ERROR_INVALID_HANDLE);
        std::free(lpMem);
        return TRUE;
    });
}

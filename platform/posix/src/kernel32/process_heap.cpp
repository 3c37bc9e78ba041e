// The process heap, on the C runtime heap: GetProcessHeap, HeapAlloc, HeapFree.
#include <windows.h>

#include <cstdlib>

namespace {
// Any non-null value works as the one heap's handle; it is never dereferenced.
int g_processHeap;
}  // namespace

extern "C" HANDLE WINAPI GetProcessHeap(void) {
    return &g_processHeap;
}

extern "C" LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    if (hHeap != &g_processHeap)
        return nullptr;
    const size_t size = dwBytes == 0 ? 1 : dwBytes;
    return (dwFlags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(size, 1) : std::malloc(size);
}

extern "C" BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    if (hHeap != &g_processHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::free(lpMem);
    return TRUE;
}

// The local heap and the system string allocator, both on the C runtime heap.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    const size_t size = uBytes == 0 ? 1 : uBytes;  // a zero-byte block is still a block
    void* block = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(size, 1) : std::malloc(size);
    if (block == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

// A BSTR points just behind a 32-bit byte length and is followed by a zero WCHAR, as on Windows.
namespace {
constexpr size_t kPrefix = sizeof(uint32_t);
static_assert(kPrefix % alignof(WCHAR) == 0, "the text after the prefix must stay aligned");

unsigned char* BlockOf(BSTR s) {
    return reinterpret_cast<unsigned char*>(s) - kPrefix;
}
}  // namespace

extern "C" BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (static_cast<uint64_t>(ui) * sizeof(WCHAR) > UINT32_MAX - kPrefix - sizeof(WCHAR)) {
        return nullptr;
    }
    const uint32_t bytes = static_cast<uint32_t>(ui * sizeof(WCHAR));
    unsigned char* block =
        static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(WCHAR)));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, &bytes, kPrefix);
    BSTR s = reinterpret_cast<BSTR>(block + kPrefix);
    if (strIn != nullptr)
        std::memcpy(s, strIn, bytes);
    s[ui] = L'\0';
    return s;
}

extern "C" BSTR WINAPI SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr)
        return nullptr;
    const size_t n = std::wcslen(psz);
    if (n > UINT32_MAX)
        return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(n));
}

extern "C" void WINAPI SysFreeString(BSTR bstrString) {
    if (bstrString != nullptr)
        std::free(BlockOf(bstrString));
}

extern "C" UINT WINAPI SysStringLen(BSTR pbstr) {
    if (pbstr == nullptr)
        return 0;
    uint32_t bytes;
    std::memcpy(&bytes, BlockOf(pbstr), kPrefix);
    return bytes / sizeof(WCHAR);
}

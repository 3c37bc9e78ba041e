// The local heap and the system string allocator, both on the C runtime heap.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "entry_point.h"

using namespace quill::posix;

// Serves two kinds of memory from malloc and free. Local blocks are plain heap blocks, while
// strings carry a hidden length in front of the text. Each kind therefore needs its own freeing
// call, since a string pointer is not the start of its block.
extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    return Guard(Channel::kKernel, Called(__func__, uFlags, uBytes), HLOCAL{nullptr}, [&] {
        const size_t size = uBytes == 0 ? 1 : uBytes;  // a zero-byte block is still a block
        void* block = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(size, 1) : std::malloc(size);
        return block != nullptr ? block : FailWith(ERROR_NOT_ENOUGH_MEMORY, HLOCAL{nullptr});
    });
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    // LocalFree fails by handing the block back.
    return Guard(Channel::kKernel, Called(__func__, hMem), hMem, [&] {
        // Null is accepted, as free ignores it.
        std::free(hMem);
        return HLOCAL{nullptr};
    });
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
    return Guard(Channel::kKernel, Called(__func__, strIn, ui), BSTR{nullptr}, [&]() -> BSTR {
        // Keeps prefix, text and terminator within 32 bits, so the narrowing below loses nothing.
        if (static_cast<uint64_t>(ui) * sizeof(WCHAR) > UINT32_MAX - kPrefix - sizeof(WCHAR))
            return nullptr;
        const uint32_t bytes = static_cast<uint32_t>(ui * sizeof(WCHAR));
        unsigned char* block =
            static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(WCHAR)));
        if (block == nullptr)
            return nullptr;
        std::memcpy(block, &bytes, kPrefix);
        BSTR s = reinterpret_cast<BSTR>(block + kPrefix);
        // Without a source the text stays uninitialised for the caller to fill; only length and
        // terminator are set.
        if (strIn != nullptr)
            std::memcpy(s, strIn, bytes);
        s[ui] = L'\0';
        return s;
    });
}

extern "C" BSTR WINAPI SysAllocString(const OLECHAR* psz) {
    return Guard(Channel::kKernel, Called(__func__, psz), BSTR{nullptr}, [&]() -> BSTR {
        if (psz == nullptr)
            return nullptr;
        const size_t n = std::wcslen(psz);
        // Stops a longer count from being truncated by the cast to UINT.
        if (n > UINT32_MAX)
            return nullptr;
        return SysAllocStringLen(psz, static_cast<UINT>(n));
    });
}

// Steps back over the prefix to the address malloc returned; null is skipped.
extern "C" void WINAPI SysFreeString(BSTR bstrString) {
    GuardVoid(Channel::kKernel, Called(__func__, bstrString), [&] {
        if (bstrString != nullptr)
            std::free(BlockOf(bstrString));
    });
}

extern "C" UINT WINAPI SysStringLen(BSTR pbstr) {
    return Guard(Channel::kKernel, Called(__func__, pbstr), UINT{0}, [&]() -> UINT {
        if (pbstr == nullptr)
            return 0;
        uint32_t bytes;
        std::memcpy(&bytes, BlockOf(pbstr), kPrefix);
        // Uses the stored byte length, so embedded zeros count as characters.
        return bytes / sizeof(WCHAR);
    });
}

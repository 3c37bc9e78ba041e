// What the layer says about the system it stands in for, sleeping, and debugger output.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "entry_point.h"

using namespace quill::posix;

namespace {
// Windows' own OSVERSIONINFOW is 276 bytes (two-byte WCHARs); callers written against that size
// get the numbers and an empty service-pack text.
constexpr DWORD kWindowsVersionInfoSize = 276;
constexpr size_t kCsdOffset = offsetof(OSVERSIONINFOW, szCSDVersion);

bool DebugOutputEnabled() {
    return std::getenv("QUILLMARK_DEBUG") != nullptr;
}
}  // namespace

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    return Guard(Channel::kKernel, Called(__func__, lpVersionInformation), FALSE, [&] {
        if (lpVersionInformation == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
        if (size != sizeof(OSVERSIONINFOW) && size != kWindowsVersionInfoSize)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        lpVersionInformation->dwMajorVersion = 10;
        lpVersionInformation->dwMinorVersion = 0;
        lpVersionInformation->dwBuildNumber = 19045;
        lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
        static_assert(kCsdOffset + sizeof(WCHAR) <= kWindowsVersionInfoSize, "CSD text must fit");
        lpVersionInformation->szCSDVersion[0] = L'\0';
        return TRUE;
    });
}

extern "C" void WINAPI Sleep(DWORD dwMilliseconds) {
    GuardVoid(Channel::kKernel, Called(__func__, dwMilliseconds), [&] {
        timespec left{static_cast<time_t>(dwMilliseconds / 1000),
                      static_cast<long>(dwMilliseconds % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    });
}

extern "C" void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    GuardVoid(Channel::kKernel, Called(__func__, lpOutputString), [&] {
        if (lpOutputString == nullptr || !DebugOutputEnabled())
            return;
        std::fputs(lpOutputString, stderr);
        std::fflush(stderr);
    });
}

extern "C" void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
    GuardVoid(Channel::kKernel, Called(__func__, lpOutputString), [&] {
        if (lpOutputString == nullptr || !DebugOutputEnabled())
            return;
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, lpOutputString, -1, nullptr, 0, nullptr, nullptr);
        if (size <= 0)
            return;
        std::vector<char> text(static_cast<size_t>(size));
        if (WideCharToMultiByte(CP_UTF8, 0, lpOutputString, -1, text.data(), size, nullptr,
                                nullptr) > 0)
            OutputDebugStringA(text.data());
    });
}

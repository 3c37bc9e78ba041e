// The thread's last error as a test reads it.
#pragma once

#include "util/win32.h"

namespace support {

// 0 after a call that succeeded, else the last error it left.
inline DWORD FailureOf(BOOL result) {
    return result ? 0u : static_cast<DWORD>(GetLastError());
}

// The last error as the HRESULT-typed codes are compared.
inline DWORD LastError() {
    return static_cast<DWORD>(GetLastError());
}

}  // namespace support

// KERNEL32, OLEAUT32, USER32 and GDI32 calls used by the plug-in, its host and its tools.
#pragma once

#include "win_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Thread's last error, as kept by every call of this layer.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

#ifdef __cplusplus
}
#endif

// KERNEL32, OLEAUT32, USER32 and GDI32 calls used by the plug-in, its host and its tools.
#pragma once

#include <stdarg.h>

#include "win_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Thread's last error, as kept by every call of this layer.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

// Local heap. LocalFree releases what LocalAlloc and FormatMessageW allocated.
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// The process heap: one heap, the C runtime's. HEAP_ZERO_MEMORY zero-fills the block.
#define HEAP_ZERO_MEMORY 0x00000008
HANDLE WINAPI GetProcessHeap(void);
LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

// Code pages. On this layer CP_ACP is UTF-8, so every character maps and no default is used.
#define CP_ACP 0
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);

// System messages. Only FORMAT_MESSAGE_FROM_SYSTEM is served; the descriptions are those of the
// error codes this layer sets, each ending in "\r\n" as Windows' message tables do.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);

// The system string allocator: a length-prefixed, zero-terminated wide string.
typedef WCHAR OLECHAR;
typedef const OLECHAR* LPCOLESTR;
BSTR WINAPI SysAllocString(const OLECHAR* psz);
BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui);
void WINAPI SysFreeString(BSTR bstrString);
UINT WINAPI SysStringLen(BSTR pbstr);

// Version of the system the layer stands in for: Windows 10 (10.0), NT platform.
#define VER_PLATFORM_WIN32_NT 2
typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;
BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

#ifndef INFINITE
#define INFINITE 0xFFFFFFFF
#endif
void WINAPI Sleep(DWORD dwMilliseconds);

// Debugger output: standard error when QUILLMARK_DEBUG is set, otherwise nowhere.
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);

// Drawing. There is no surface on this layer: the calls are accepted and recorded (see
// quill_posix_drawing.h), with the results Windows gives on a device context.
#define COLOR_ACTIVECAPTION 2
#define COLOR_WINDOW 5
#define RGB(r, g, b) \
    ((COLORREF)(((BYTE)(r)) | ((WORD)((BYTE)(g)) << 8) | (((DWORD)(BYTE)(b)) << 16)))
#define CLR_INVALID 0xFFFFFFFF
#define GDI_ERROR 0xFFFFFFFFL
#define TA_LEFT 0
#define TA_TOP 0
#define TA_CENTER 6
#define TRANSPARENT 1
#define OPAQUE 2
int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color);
UINT WINAPI SetTextAlign(HDC hdc, UINT align);
int WINAPI SetBkMode(HDC hdc, int mode);
BOOL WINAPI Beep(DWORD dwFreq, DWORD dwDuration);

#ifdef __cplusplus
}
#endif

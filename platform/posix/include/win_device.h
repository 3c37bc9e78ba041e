// KERNEL32 kernel objects the plug-in uses for its USB token: handles, files opened on device
// paths, device I/O control, and named mutexes shared between processes.
#pragma once

#include "win_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

// Closes a device or mutex handle of this layer; a stale handle fails with ERROR_INVALID_HANDLE.
BOOL WINAPI CloseHandle(HANDLE hObject);

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x00000080
// Opens a device interface path that SetupAPI listed (see setupapi.h); other paths fail with
// ERROR_FILE_NOT_FOUND, a device the system refuses with ERROR_ACCESS_DENIED.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Synchronous only: lpOverlapped must be null. The control codes are in winioctl.h and ntddscsi.h.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);

// Named mutexes are shared by every process of the user that uses the same name; unnamed ones
// belong to the process. Ownership is per thread and recursive, as on Windows.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#ifndef WAIT_TIMEOUT
#define WAIT_TIMEOUT 258  // also in winerror.h, as on Windows
#endif
#define WAIT_FAILED 0xFFFFFFFFu
#ifndef INFINITE
#define INFINITE 0xFFFFFFFF
#endif
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                           LPCSTR lpName);
BOOL WINAPI ReleaseMutex(HANDLE hMutex);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

#ifdef __cplusplus
}
#endif

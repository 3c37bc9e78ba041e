// The platform operations the token transport calls, as one table: the system's own by default.
// Tests (and the fuzz target) put a table of their own in place to run the transport against a
// simulated device in process; on Windows that is the only way to reach it without hardware.
#pragma once

#include "util/win32_devices.h"

struct TokenPlatform {
    decltype(&::SetupDiGetClassDevsA) SetupDiGetClassDevsA;
    decltype(&::SetupDiEnumDeviceInterfaces) SetupDiEnumDeviceInterfaces;
    decltype(&::SetupDiGetDeviceInterfaceDetailA) SetupDiGetDeviceInterfaceDetailA;
    decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
    decltype(&::CreateFileA) CreateFileA;
    decltype(&::DeviceIoControl) DeviceIoControl;
    decltype(&::CreateMutexA) CreateMutexA;
    decltype(&::WaitForSingleObject) WaitForSingleObject;
    decltype(&::ReleaseMutex) ReleaseMutex;
    decltype(&::CloseHandle) CloseHandle;
    decltype(&::Sleep) Sleep;
};

// The system's operations.
const TokenPlatform& SystemTokenPlatform();
// The operations in use.
const TokenPlatform& TokenOps();
// Puts `ops` in place (the caller keeps it alive); nullptr restores the system's.
void SetTokenPlatform(const TokenPlatform* ops);

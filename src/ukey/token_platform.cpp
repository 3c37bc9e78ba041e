/*
 * Keeps one module-wide pointer to the table of platform calls; it starts at the system's table
 * and is never null, since passing null to SetTokenPlatform puts that table back.
 */
#include "ukey/token_platform.h"

namespace {

const TokenPlatform kSystem = {
    ::SetupDiGetClassDevsA,
    ::SetupDiEnumDeviceInterfaces,
    ::SetupDiGetDeviceInterfaceDetailA,
    ::SetupDiDestroyDeviceInfoList,
    ::CreateFileA,
    ::DeviceIoControl,
    ::CreateMutexA,
    ::WaitForSingleObject,
    ::ReleaseMutex,
    ::CloseHandle,
    ::Sleep,
};

const TokenPlatform* g_ops = &kSystem;

}  // namespace

const TokenPlatform& SystemTokenPlatform() {
    return kSystem;
}

const TokenPlatform& TokenOps() {
    return *g_ops;
}

void SetTokenPlatform(const TokenPlatform* ops) {
    g_ops = ops != nullptr ? ops : &kSystem;
}

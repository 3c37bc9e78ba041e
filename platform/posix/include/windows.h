// The Win32 subset the plug-in and its tools call, implemented under platform/posix. Like the
// real header with WIN32_LEAN_AND_MEAN, it leaves CryptoAPI to <wincrypt.h>.
#pragma once

#include "win_types.h"
#include "winerror.h"
#include "win_kernel.h"
#include "win_device.h"

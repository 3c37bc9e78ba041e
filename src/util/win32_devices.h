// The Win32 device interfaces: SetupAPI enumeration, device I/O control codes and SCSI
// pass-through, from Windows' headers on Windows and the POSIX layer's elsewhere.
#pragma once

#include "util/win32.h"

#include <setupapi.h>
#include <winioctl.h>
#include <ntddscsi.h>

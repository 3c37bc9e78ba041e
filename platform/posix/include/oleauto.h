// The system string allocator (SysAllocStringLen, SysFreeString) is declared with the kernel calls.
#pragma once

#include "windows.h"

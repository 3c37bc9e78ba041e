// The one way portable code reaches the Win32 interfaces: Windows' own headers on Windows, the
// POSIX layer's elsewhere, with the same names, types and flags.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>
#include <oleauto.h>

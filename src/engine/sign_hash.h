// The signing step of CSPSignData on its own, so that tests can stand in for a provider whose
// answers no real one gives (a size query refused for one key spec, an all-zero signature).
#pragma once

#include "util/win32.h"

// CryptSignHashW's signature; the engine passes CryptSignHashW itself.
using SignHashFunction = BOOL(WINAPI*)(HCRYPTHASH hash, DWORD keySpec, LPCWSTR description,
                                       DWORD flags, BYTE* signature, DWORD* length);

// Signs hash with the key of keySpec, or with the other key spec (AT_KEYEXCHANGE and AT_SIGNATURE
// swap) when the provider refuses the size query for the first. Returns a new malloc()ed signature
// and its length, or nullptr after a report with the context "CSPSignData"; a signature of zero
// bytes only is what a provider gives when its user cancelled the PIN prompt ("User Cancel"), as
// is a failure with SCARD_W_CANCELLED_BY_USER or ERROR_CANCELLED.
BYTE* SignHashWithKeySpec(SignHashFunction signHash, HCRYPTHASH hash, DWORD keySpec, DWORD* length);

// The signature value of an SM2 request from the CSP's raw signature, on its own so that tests
// can give it the signatures no real CSP gives on demand (a cancelled prompt, a short one).
#pragma once

#include "util/win32.h"

// The largest signature the request builder takes from the CSP, and the largest value.
constexpr DWORD kSm2SignatureBuffer = 256;

// From the CSP's signature (r then s, 32 bytes each, least significant byte first) the DER
// SEQUENCE of the INTEGERs r and s, most significant byte first and in their minimal form (no
// leading zero bytes, a 0x00 in front of a set top bit, so 8 to 72 bytes), into value (room for
// kSm2SignatureBuffer bytes); its length, or 0 after a report with the context
// "CreateX509ReqData": "User Cancel" for no signature or one of zeros (what a CSP gives when its
// prompt is cancelled), and a refusal for a signature that is not 64 bytes long.
int Sm2SignatureValue(const BYTE* signature, DWORD size, BYTE* value);

// Signature bytes from a provider (least significant byte first) as the hexadecimal text script
// receives: two upper-case digits per byte, most significant byte first.
#pragma once

#include "util/win32.h"

// An SM2 signature from a provider: r in bytes 0 to 31, then s in bytes 32 to 63.
constexpr DWORD kSm2SignatureLength = 64;

// RSA (and every hash but SM3): the bytes reversed, so the text is the big-endian number. A new
// text, or nullptr when it cannot be allocated.
char* RsaSignatureText(const BYTE* signature, DWORD length);

// SM2: the DER SEQUENCE of the INTEGERs r and s, each with all 32 bytes, most significant first,
// and a 0x00 in front when its top bit is set (140, 142 or 144 digits). signature holds exactly
// kSm2SignatureLength bytes. A new text, or nullptr when it cannot be allocated.
char* Sm2SignatureText(const BYTE* signature);

// The signature text for the hash algorithm: SM2's for SM3, RSA's for every other. A new text, or
// nullptr after a report with the context "Sign": an SM2 signature that is not 64 bytes long is
// refused (its text is defined for 64 bytes only), and so is a text that cannot be allocated.
char* SignatureText(const BYTE* signature, DWORD length, ALG_ID hashAlgorithm);

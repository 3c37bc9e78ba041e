// Signature bytes from a provider (least significant byte first) as the hexadecimal text script
// receives: two upper-case digits per byte, most significant byte first.
#pragma once

#include "quill_ids.h"
#include "util/win32.h"

// An SM2 signature from a provider: r in bytes 0 to 31, then s in bytes 32 to 63.
constexpr DWORD kSm2SignatureLength = quill::ids::kSm2RawSignatureSize;

// RSA (and every hash but SM3): the bytes reversed, so the text is the big-endian number. A new
// text, or nullptr when it cannot be allocated.
char* RsaSignatureText(const BYTE* signature, DWORD length);

// The longest DER form of an SM2 signature: a SEQUENCE of two INTEGERs of 33 bytes.
constexpr DWORD kSm2DerSignatureMax = quill::ids::kSm2DerSignatureMax;

// SM2: the DER SEQUENCE of the INTEGERs r and s, most significant byte first, each in the form DER
// requires: without leading zero bytes, with a 0x00 in front when its top bit is set (8 to 72
// bytes; 70 to 72 but for about one signature in 128). signature holds exactly
// kSm2SignatureLength bytes; der has room for kSm2DerSignatureMax. Its length.
DWORD Sm2SignatureDer(const BYTE* signature, BYTE* der);

// The same as hexadecimal text (16 to 144 digits). A new text, or nullptr when it cannot be
// allocated.
char* Sm2SignatureText(const BYTE* signature);

// The signature text for the hash algorithm: SM2's for SM3, RSA's for every other. A new text, or
// nullptr after a report with the context "Sign": an SM2 signature that is not 64 bytes long is
// refused (its text is defined for 64 bytes only), and so is a text that cannot be allocated.
char* SignatureText(const BYTE* signature, DWORD length, ALG_ID hashAlgorithm);

// Serial number text: how script names certificates. CryptoAPI keeps a serial number least
// significant byte first; the text takes the bytes from the last to the first, two lower-case
// hexadecimal digits each, no separators.
#pragma once

#include <cstddef>

#include "util/win32.h"

// Writes the serial number text of serial into out, a buffer of size bytes. When the text and its
// terminator do not fit, out is left empty (if size allows) and the result is false: a serial
// number is never cut.
bool FormatSerialNumber(const CRYPT_INTEGER_BLOB& serial, char* out, size_t size);

// The serial number text of text as a page or a person writes it (openssl prints "03:C0:1A"):
// colons and spaces dropped, A to F lowered, into out, a buffer of size bytes. Other characters
// are kept, so such a text matches no certificate. Returns the length of the result, or size
// when it does not fit (out then holds nothing usable).
size_t NormalizeSerialText(const char* text, char* out, size_t size);

// True when text is exactly the serial number text of serial (case-sensitive, whole text).
bool SerialNumberMatches(const CRYPT_INTEGER_BLOB& serial, const char* text);

// The first certificate of the store, in store order, whose serial number text is text (compared
// as NormalizeSerialText gives it); nullptr when there is none. The Linux layer answers from its
// index on serial numbers (kFindBySerialNumber); where the find gives nothing (no match, or a
// CRYPT32 without that find type), the store is walked.
PCCERT_CONTEXT FindBySerialNumber(HCERTSTORE store, const char* text);

// The Linux layer's find type by serial number (CERT_FIND_QUILL_SERIAL_NUMBER there).
constexpr DWORD kFindBySerialNumber = 0x7151u << 16;

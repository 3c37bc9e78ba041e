// Conversions between the binary values the plug-in works with and the texts script sees: base64
// with 72-character lines, hexadecimal, in-place byte reversal, UTF-16/UTF-8/ANSI text and one
// ASCII case-insensitive comparison. Byte and narrow-text results are on the C runtime heap
// (release with free()); the wide string of utf8ToBstr comes from the system string allocator
// (release with SysFreeString). None of these functions reports through ReportError.
#pragma once

#include "util/win32.h"

// Base64 of length bytes, a line feed after every 72 characters of full groups. Returns a new
// text ("" for no bytes), or nullptr when it cannot be allocated or the arguments are invalid.
char* b64encode(const BYTE* data, int length);

// Decodes base64 text, skipping whitespace. On success returns 0 and hands over the new buffer
// (through bytes, or frees it when bytes is null) and its length; on failure hands over nothing:
// 1 no text or padding before further quartets, 2 significant characters not a multiple of 4,
// 3 a character outside the alphabet and whitespace.
int b64decode(const char* text, BYTE** bytes, int* length);

// 0..15 for a hexadecimal digit of either case, -1 for anything else.
int hexCharValue(char c);

// Decodes strlen(hex) / 2 byte pairs into out (at least that many + 1 bytes) and writes a zero
// byte behind them. Returns the number of bytes, or -1 at the first pair that is not hexadecimal.
int hex2Byte(const char* hex, BYTE* out);

// Reverses length bytes in place; always returns 1.
int reverseBytesString(BYTE* bytes, int length);

// New UTF-8 text of a wide text, or nullptr when it converts to nothing (the empty text too).
char* wideToUtf8(const WCHAR* text);

// New text in the system ANSI code page of a UTF-8 text, or nullptr when it converts to nothing.
char* utf8ToAnsi(const char* text);

// New system-allocated wide string of a UTF-8 text, or nullptr for an empty text or a failure.
BSTR utf8ToBstr(const char* text);

// 0 when a and b are equal ignoring ASCII case, else -1 or 1 by the first differing byte
// (compared as unsigned after folding A-Z). A null text counts as empty.
int compareNoCase(const char* a, const char* b);

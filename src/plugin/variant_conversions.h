// Conversions between script values (NPVariant) and what the operations take and give: texts,
// 16-bit indexes and 32-bit numbers in, texts, Int32 counts and nothing out.
#pragma once

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "npapi/npruntime.h"

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
// A text on the C runtime heap: an argument copy, or an operation's result.
using UniqueText = std::unique_ptr<char, FreeDeleter>;

// A string value's bytes where they are, zero bytes included; false for values of other types and
// for a string without its bytes.
bool StringArgument(const NPVariant& value, std::string_view* text);

// A zero-terminated copy of a string value's bytes (length + 1 bytes, so an embedded zero byte
// ends the text). Values of other types are never read as text: nullptr, as when the copy cannot
// be allocated.
UniqueText TextArgument(const NPVariant& value);
// The same copy into buffer, which the caller keeps from one call to the next, so that a large
// text costs no new memory each time: buffer's text, or nullptr. Throws std::bad_alloc when the
// buffer cannot grow.
const char* TextArgument(const NPVariant& value, std::vector<char>* buffer);

// An Int32 as it is, a Double truncated toward zero, a String read as strtol reads base 10,
// anything else 0; the low 16 bits of that. False only when a string cannot be copied.
bool IndexArgument(const NPVariant& value, short* index);

// An Int32 as it is, a Double truncated toward zero (out of range: the nearest 32-bit value,
// NaN: the default); anything else, strings included, the default.
int NumberArgument(const NPVariant& value, int defaultValue);

// A void result with its value zeroed.
void VoidResult(NPVariant* result);

// The operation's text copied into browser memory (NPN_MemAlloc, length + 1 bytes: the text and
// its terminator) as a string result; the operation's text is freed. True on success; false with a
// void result when there was no text or no browser memory.
bool TextResult(char* text, NPVariant* result);

// Browser memory (NPN_MemAlloc) for a result text of size bytes, its terminator counted; nullptr
// when the browser gives none or size is more than it can be asked for.
void* BrowserTextMemory(size_t size);

// A text already in browser memory (from BrowserTextMemory), length bytes before its terminator,
// as a string result: true. No text: false with a void result.
bool BrowserTextResult(char* text, size_t length, NPVariant* result);

// An Int32 result; true.
bool Int32Result(int32_t value, NPVariant* result);

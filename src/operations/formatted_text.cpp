/*
 * Formats in two passes, one to measure and one to write the exact-sized block.
 */
#include "operations/formatted_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

char* NewFormattedText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // Measuring uses up args, so the writing pass reads this copy.
    va_copy(again, args);
    const int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    char* text = needed < 0 ? nullptr : static_cast<char*>(std::malloc(size_t(needed) + 1));
    if (text != nullptr)
        std::vsnprintf(text, size_t(needed) + 1, format, again);
    va_end(again);
    return text;
}

// A new result text from a printf format, sized from what is actually written, so that no field
// (a length that grows past its padding, a long content) can overrun a guessed size.
#pragma once

// A new text on the C runtime heap, or nullptr when it cannot be formatted or allocated.
char* NewFormattedText(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

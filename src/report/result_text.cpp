/*
 * Builds the heap texts that operations return. The report helpers record the message first, then
 * return the failure text, which is itself null when memory runs out.
 */
#include "report/result_text.h"

#include <cstdlib>
#include <cstring>

#include "report/error_report.h"

char* NewText(const char* text) {
    if (text == nullptr)
        text = "";
    const size_t size = std::strlen(text) + 1;
    // The size includes the terminator, so the copy brings it along.
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr)
        std::memcpy(copy, text, size);
    return copy;
}

char* FailText() {
    return NewText(kFailText);
}

char* ReportFailure(const char* context, const char* message) {
    ReportError(context, message);
    return FailText();
}

char* ReportSystemFailure(const char* context, const char* message) {
    ReportSystemError(context, message);
    return FailText();
}

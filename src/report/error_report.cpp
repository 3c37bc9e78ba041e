// The last-error message lives in static storage; the reporter allocates nothing itself (only
// FormatMessageW allocates the description, released at once).
#include "report/error_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "report/result_text.h"
#include "util/win32.h"

namespace {

constexpr size_t kMessageSize = 2048;  // at most 2047 characters and the terminator
char g_lastError[kMessageSize];

// The description as narrow (UTF-8) text. At most kMessageSize - 1 wide characters are needed
// because the message is cut there anyway; each takes at most 4 bytes.
constexpr DWORD kDescriptionChars = kMessageSize - 1;
char g_description[kDescriptionChars * 4 + 1];

constexpr DWORD kFormatFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS;                      // 0x1300
constexpr DWORD kUserDefaultLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);  // 0x0400

// The system's description of code in g_description, or nullptr when it has none. The trailing
// line break of the system's text is dropped, so the message ends with "description = ...".
const char* DescribeSystemError(DWORD code) {
    LPWSTR wide = nullptr;
    const DWORD length = FormatMessageW(kFormatFlags, nullptr, code, kUserDefaultLanguage,
                                        reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
    if (length == 0 || wide == nullptr) {
        if (wide != nullptr)
            LocalFree(wide);
        return nullptr;
    }
    const int count = static_cast<int>(length < kDescriptionChars ? length : kDescriptionChars);
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide, count, g_description,
                            static_cast<int>(sizeof(g_description) - 1), nullptr, nullptr);
    LocalFree(wide);
    if (size <= 0)
        return nullptr;
    size_t end = static_cast<size_t>(size);
    while (end > 0 && (g_description[end - 1] == '\r' || g_description[end - 1] == '\n'))
        --end;
    g_description[end] = '\0';
    return g_description;
}

// Formats into the message buffer, cutting what does not fit after 2047 characters.
__attribute__((format(printf, 1, 2))) void Write(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_lastError, sizeof(g_lastError), format, args);
    va_end(args);
}

// The one body of both reporters.
void Report(const char* context, const char* message, bool withSystemError) {
    // Read first, before any call below can change it.
    const DWORD code = GetLastError();
    if (context == nullptr)
        context = "";

    std::memset(g_lastError, 0, sizeof(g_lastError));
    if (!withSystemError) {
        if (message != nullptr) {
            Write("%s, %s", context, message);
        } else {
            Write("%s", context);
        }
        return;
    }

    const unsigned shownCode = static_cast<unsigned>(code);
    const char* description = DescribeSystemError(code);
    if (description != nullptr && message != nullptr) {
        Write("%s, %s, last error = 0x%x, description = %s.", context, message, shownCode,
              description);
    } else if (description != nullptr) {
        Write("%s, last error = 0x%x, description = %s.", context, shownCode, description);
    } else if (message != nullptr) {
        Write("%s, %s, last error = 0x%x.", context, message, shownCode);
    } else {
        Write("%s, last error = 0x%x.", context, shownCode);
    }
    SetLastError(code);
}

}  // namespace

void ReportError(const char* context, const char* message) {
    Report(context, message, false);
}

void ReportSystemError(const char* context, const char* message) {
    Report(context, message, true);
}

char* GetLastErrorText() {
    return NewText(g_lastError);
}

// Result texts of the operations: new zero-terminated strings on the C runtime heap, owned by the
// caller, who releases them with free().
#pragma once

// The one failure result of the operations.
inline constexpr const char kFailText[] = "E:1000";

// A new copy of text (a null text copies as ""), or nullptr when it cannot be allocated.
char* NewText(const char* text);

// A new "E:1000".
char* FailText();

// Report through ReportError or ReportSystemError (error_report.h) and return a new "E:1000": the
// usual last line of a failure path.
char* ReportFailure(const char* context, const char* message = nullptr);
char* ReportSystemFailure(const char* context, const char* message = nullptr);

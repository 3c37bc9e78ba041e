// The process-wide last-error message: every failure path replaces it through ReportError or
// ReportSystemError, and
// script reads it through GetLastErrorText (the LastError method).
//
// The context and message texts are what the bank's pages and servers match on: keep each one
// exactly as it stands, misspellings ("fialed"), odd capitals and trailing spaces included.
#pragma once

// Replaces the message with context and the optional detail message: "context, message". Never
// fails: text beyond 2047 characters is cut.
void ReportError(const char* context, const char* message = nullptr);

// The same for a failed system call, adding the thread's last error code and the system's
// description of it: "context, message, last error = 0x..., description = ....". Call it right
// after the failing call; it leaves the thread's last error as it found it.
void ReportSystemError(const char* context, const char* message = nullptr);

// A new copy of the current message on the C runtime heap ("" before any report), or nullptr when
// it cannot be allocated. The caller frees it.
char* GetLastErrorText();

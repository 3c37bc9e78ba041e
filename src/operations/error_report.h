// The process-wide last-error message: every failure path replaces it through ReportError, and
// script reads it through GetLastErrorText (the LastError method).
#pragma once

// Replaces the message with context, the optional detail message and, when withSystemError is
// non-zero, the thread's last error code and the system's description of it. Call it right after
// the failing system call; it leaves the thread's last error as it found it. Never fails: text
// beyond 2047 characters is cut.
void ReportError(const char* context, const char* message, int withSystemError);

// A new copy of the current message on the C runtime heap ("" before any report), or nullptr when
// it cannot be allocated. The caller frees it.
char* GetLastErrorText();

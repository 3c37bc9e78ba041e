// The system error of a failed C runtime file call, as the thread's last error.
#pragma once

// On Windows the runtime's fopen leaves CreateFile's error as the last error, and nothing is done.
// Elsewhere the runtime sets only errno, whose meaning is carried over as the matching Win32
// error, so that reports "with the last error" name the real cause.
void KeepFileErrorAsLastError(int errnoValue);

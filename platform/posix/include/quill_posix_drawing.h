// The record of the drawing and sound calls accepted by this layer, for tests. Every call of
// FillRect, SetTextColor, SetTextAlign, SetBkMode and Beep is appended in order; when the
// environment variable QUILLMARK_DRAWING_TRACE names a file, each call is also appended to it as
// one line of Text(), so a test can see the calls made inside a separately loaded module.
#pragma once

#include <string>
#include <vector>

#include "windows.h"

struct QuillDrawingCall {
    std::string function;         // "FillRect", "SetTextColor", "SetTextAlign", "SetBkMode", "Beep"
    HDC hdc = nullptr;            // null for Beep
    std::vector<long long> args;  // FillRect: left, top, right, bottom, brush value;
                                  // SetTextColor: colour; SetTextAlign: alignment;
                                  // SetBkMode: mode; Beep: frequency, duration

    // "FillRect(0,0,300,40,3)": the function and its arguments, without the device context.
    std::string Text() const;
};

// The calls recorded in this process since the last clear, oldest first.
std::vector<QuillDrawingCall> QuillRecordedDrawingCalls();
void QuillClearDrawingCalls();

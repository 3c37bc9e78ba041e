// GDI and USER drawing and sound without a surface: each call is checked as Windows checks it,
// answered as a device context would answer it, and recorded.
#include "quill_posix_drawing.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "entry_point.h"

using namespace quill::posix;

namespace {

// What a device context remembers between calls, with Windows' initial values.
struct DeviceState {
    COLORREF textColor = RGB(0, 0, 0);
    UINT textAlign = TA_LEFT | TA_TOP;
    int bkMode = OPAQUE;
};

struct Recorder {
    std::mutex mutex;
    std::vector<QuillDrawingCall> calls;
    std::map<HDC, DeviceState> devices;
};

Recorder& TheRecorder() {
    static Recorder* recorder = new Recorder;  // never destroyed: calls may come during exit
    return *recorder;
}

void Record(const char* function, HDC hdc, std::vector<long long> args) {
    QuillDrawingCall call{function, hdc, std::move(args)};
    if (const char* trace = std::getenv("QUILLMARK_DRAWING_TRACE"); trace != nullptr && *trace) {
        if (FILE* f = std::fopen(trace, "a")) {
            std::fprintf(f, "%s\n", call.Text().c_str());
            std::fclose(f);
        }
    }
    TheRecorder().calls.push_back(std::move(call));
}

// Sets one value the device context remembers, records the call and gives the value before.
template <typename T>
T Exchange(HDC hdc, T DeviceState::*value, T to, const char* function) {
    std::lock_guard<std::mutex> lock(TheRecorder().mutex);
    DeviceState& state = TheRecorder().devices[hdc];
    const T previous = state.*value;
    state.*value = to;
    Record(function, hdc, {static_cast<long long>(to)});
    return previous;
}

}  // namespace

std::string QuillDrawingCall::Text() const {
    std::string text = function + "(";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0)
            text += ",";
        text += std::to_string(args[i]);
    }
    return text + ")";
}

std::vector<QuillDrawingCall> QuillRecordedDrawingCalls() {
    std::lock_guard<std::mutex> lock(TheRecorder().mutex);
    return TheRecorder().calls;
}

void QuillClearDrawingCalls() {
    std::lock_guard<std::mutex> lock(TheRecorder().mutex);
    TheRecorder().calls.clear();
    TheRecorder().devices.clear();
}

extern "C" int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
    return Guard(Channel::kKernel, Called(__func__, hDC, lprc, hbr), 0, [&] {
        if (hDC == nullptr || lprc == nullptr || hbr == nullptr)
            return FailWith(ERROR_INVALID_PARAMETER, 0);
        std::lock_guard<std::mutex> lock(TheRecorder().mutex);
        Record("FillRect", hDC,
               {lprc->left, lprc->top, lprc->right, lprc->bottom,
                static_cast<long long>(reinterpret_cast<uintptr_t>(hbr))});
        return 1;
    });
}

extern "C" COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color) {
    return Guard(Channel::kKernel, Called(__func__, hdc, color), COLORREF{CLR_INVALID}, [&] {
        return hdc == nullptr ? COLORREF{CLR_INVALID}
                              : Exchange(hdc, &DeviceState::textColor, color, "SetTextColor");
    });
}

extern "C" UINT WINAPI SetTextAlign(HDC hdc, UINT align) {
    return Guard(Channel::kKernel, Called(__func__, hdc, align), UINT{GDI_ERROR}, [&] {
        return hdc == nullptr ? UINT{GDI_ERROR}
                              : Exchange(hdc, &DeviceState::textAlign, align, "SetTextAlign");
    });
}

extern "C" int WINAPI SetBkMode(HDC hdc, int mode) {
    return Guard(Channel::kKernel, Called(__func__, hdc, mode), 0, [&] {
        if (hdc == nullptr || (mode != TRANSPARENT && mode != OPAQUE))
            return 0;
        return Exchange(hdc, &DeviceState::bkMode, mode, "SetBkMode");
    });
}

// No sound and no wait: the tone is only recorded.
extern "C" BOOL WINAPI Beep(DWORD dwFreq, DWORD dwDuration) {
    return Guard(Channel::kKernel, Called(__func__, dwFreq, dwDuration), FALSE, [&] {
        std::lock_guard<std::mutex> lock(TheRecorder().mutex);
        Record("Beep", nullptr,
               {static_cast<long long>(dwFreq), static_cast<long long>(dwDuration)});
        return TRUE;
    });
}

// What only the POSIX layer has: drawing calls that answer as a device context does and are
// recorded in order, and debugger output that goes to standard error when QUILLMARK_DEBUG is set.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "quill_posix_drawing.h"
#include "util/win32.h"

namespace {

// The recording is reached through free functions, so it outlives a single test and is cleared on
// both sides of each one. SettersReturnThePreviousValue expects the default colour, alignment and
// mode although RecordsCallsInOrder changes them on the same handle, so in a shared process the
// clear must reset that state too.
class PosixDrawing : public ::testing::Test {
  protected:
    void SetUp() override { QuillClearDrawingCalls(); }
    void TearDown() override { QuillClearDrawingCalls(); }
    HDC dc = reinterpret_cast<HDC>(0x1000);
};

TEST_F(PosixDrawing, RecordsCallsInOrder) {
    RECT rect{10, 20, 310, 60};
    // By Win32 convention a system colour index plus one can stand in for a brush.
    // COLOR_ACTIVECAPTION is 2, so the recorded brush is 3.
    EXPECT_NE(FillRect(dc, &rect, reinterpret_cast<HBRUSH>(COLOR_ACTIVECAPTION + 1)), 0);
    SetTextColor(dc, RGB(255, 255, 255));
    SetTextAlign(dc, TA_CENTER);
    SetBkMode(dc, TRANSPARENT);
    EXPECT_TRUE(Beep(1000, 100));

    const auto calls = QuillRecordedDrawingCalls();
    ASSERT_EQ(calls.size(), 5u);
    const char* expected[] = {"FillRect(10,20,310,60,3)", "SetTextColor(16777215)",
                              "SetTextAlign(6)", "SetBkMode(1)", "Beep(1000,100)"};
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].Text(), expected[i]);
    EXPECT_EQ(calls[0].hdc, dc);
    // Beep takes no device context, so its record carries a null one.
    EXPECT_EQ(calls[4].hdc, nullptr);
}

TEST_F(PosixDrawing, SettersReturnThePreviousValue) {
    EXPECT_EQ(SetTextColor(dc, RGB(255, 255, 255)), RGB(0, 0, 0));
    EXPECT_EQ(SetTextColor(dc, RGB(1, 2, 3)), RGB(255, 255, 255));
    EXPECT_EQ(SetTextAlign(dc, TA_CENTER), static_cast<UINT>(TA_LEFT | TA_TOP));
    EXPECT_EQ(SetTextAlign(dc, TA_LEFT), static_cast<UINT>(TA_CENTER));
    EXPECT_EQ(SetBkMode(dc, TRANSPARENT), OPAQUE);
    EXPECT_EQ(SetBkMode(dc, OPAQUE), TRANSPARENT);
}

TEST_F(PosixDrawing, RefusesMissingArgumentsWithoutRecording) {
    RECT rect{0, 0, 1, 1};
    // Each function has its own failure value: 0 for FillRect and SetBkMode, CLR_INVALID for the
    // colour and GDI_ERROR for the alignment. Mode 7 is neither OPAQUE nor TRANSPARENT.
    EXPECT_EQ(FillRect(nullptr, &rect, reinterpret_cast<HBRUSH>(3)), 0);
    EXPECT_EQ(FillRect(dc, nullptr, reinterpret_cast<HBRUSH>(3)), 0);
    EXPECT_EQ(SetTextColor(nullptr, 0), CLR_INVALID);
    EXPECT_EQ(SetTextAlign(nullptr, TA_CENTER), static_cast<UINT>(GDI_ERROR));
    EXPECT_EQ(SetBkMode(nullptr, TRANSPARENT), 0);
    EXPECT_EQ(SetBkMode(dc, 7), 0);
    EXPECT_TRUE(QuillRecordedDrawingCalls().empty());
}

TEST_F(PosixDrawing, TraceFileSeesEveryCall) {
    char path[] = "/tmp/quill-drawing-trace-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The variable appears and disappears while the process runs, so the layer has to look it up
    // at each call and not once at startup. The file is also read before the process ends, so the
    // lines must have reached it by then.
    setenv("QUILLMARK_DRAWING_TRACE", path, 1);
    RECT rect{0, 0, 2, 2};
    FillRect(dc, &rect, reinterpret_cast<HBRUSH>(3));
    Beep(440, 5);
    unsetenv("QUILLMARK_DRAWING_TRACE");
    Beep(1, 1);  // no longer traced

    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    EXPECT_EQ(all, "FillRect(0,0,2,2,3)\nBeep(440,5)\n");
}

TEST(PosixDebugOutput, StandardErrorOnlyWhenAsked) {
    // The variable may be set in the environment the tests run in, so it is removed before the
    // silent half.
    unsetenv("QUILLMARK_DEBUG");
    testing::internal::CaptureStderr();
    OutputDebugStringA("silent\n");
    OutputDebugStringW(L"silent too\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    setenv("QUILLMARK_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    OutputDebugStringA("XML parse failed, Error reading end tag.\n");
    OutputDebugStringW(L"wide \u00e9\n");
    // A null string must add nothing to the output. The expected text also shows that no line
    // break is added to the strings' own, and that the wide U+00E9 comes out as the UTF-8 bytes C3
    // A9.
    OutputDebugStringA(nullptr);
    unsetenv("QUILLMARK_DEBUG");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "XML parse failed, Error reading end tag.\nwide \xc3\xa9\n");
}

}  // namespace

// The entry point kit: failing, the size-query protocol, the exception firewall and tracing.
// How real entry points answer null and short buffers is checked against Wine in
// tests/platform/size_query_test.cpp; this is the kit itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "entry_point.h"
#include "windows.h"

namespace {

using namespace quill::posix;

// Fail and FailWith both store the code and differ only in what they hand back: FALSE, or the
// caller's own failure value. Succeed handles either outcome, as a zero code gives TRUE and any
// other code tested here acts like Fail.
TEST(EntryPoint, FailSetsTheLastError) {
    SetLastError(0);
    EXPECT_EQ(Fail(ERROR_INVALID_PARAMETER), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The cast gives FailWith a typed null, so an entry point that returns a pointer can fail in
    // one expression.
    EXPECT_EQ(FailWith(static_cast<DWORD>(E_INVALIDARG), static_cast<int*>(nullptr)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    // Cleared so that the zero checked below cannot be E_INVALIDARG left over from the previous
    // call.
    SetLastError(0);
    EXPECT_EQ(Succeed(ERROR_SUCCESS), TRUE);
    EXPECT_EQ(GetLastError(), 0u);  // success leaves the last error alone
    EXPECT_EQ(Succeed(static_cast<DWORD>(NTE_BAD_KEY)), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY));
}

// The size is read as the buffer's capacity and written back as the byte count of the value, on
// success and on a short buffer alike.
TEST(EntryPoint, SizeQueryProtocol) {
    const std::vector<BYTE> value{1, 2, 3, 4, 5};
    struct Row {
        const char* what;
        bool buffer;
        DWORD size;
        BOOL result;
        // Compared only in rows whose result is FALSE; the zero in the other rows is not checked.
        DWORD error;  // when it fails
        DWORD sizeAfter;
        bool copied;
    };
    // With five bytes to return, a capacity of 4 fails with ERROR_MORE_DATA and the size becomes
    // 5, so the caller can allocate and ask again. With no buffer the incoming size is ignored: 99
    // becomes 5 and the call succeeds.
    const Row rows[] = {
        {"no buffer asks the size", false, 0, TRUE, 0, 5, false},
        {"no buffer, any size given", false, 99, TRUE, 0, 5, false},
        {"short buffer", true, 4, FALSE, ERROR_MORE_DATA, 5, false},
        {"empty buffer", true, 0, FALSE, ERROR_MORE_DATA, 5, false},
        {"exact buffer", true, 5, TRUE, 0, 5, true},
        {"larger buffer gets the count", true, 8, TRUE, 0, 5, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Zeroed for each row, so bytes copied by an earlier row cannot pass for a copy made by
        // this one.
        BYTE out[8] = {};
        DWORD size = row.size;
        SetLastError(0);
        EXPECT_EQ(ReturnBytes(kAdvapiSizes, value, row.buffer ? out : nullptr, &size), row.result);
        if (row.result == FALSE) {
            EXPECT_EQ(GetLastError(), row.error);
        }
        EXPECT_EQ(size, row.sizeAfter);
        // The first and the last of the five bytes must both have arrived for the row to count as
        // copied.
        EXPECT_EQ(out[0] == 1 && out[4] == 5, row.copied);
    }
    // A null size pointer: the family's error.
    BYTE out[8];
    // Without a size pointer there is no capacity to compare, so the call fails even though a
    // buffer is given. Which error is set depends on the size family passed first.
    EXPECT_FALSE(ReturnBytes(kAdvapiSizes, value, out, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(ReturnDword(kCrypt32Sizes, 7, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));

    // The fill runs only when the bytes fit.
    int fills = 0;
    // Four bytes are needed: a capacity of 3 must fail without calling the fill, and 4 must call
    // it once, which leaves the counter at 1.
    DWORD size = 3;
    EXPECT_FALSE(ReturnSized(kAdvapiSizes, 4, out, &size, [&](BYTE*) { ++fills; }));
    size = 4;
    EXPECT_TRUE(ReturnSized(kAdvapiSizes, 4, out, &size, [&](BYTE*) { ++fills; }));
    EXPECT_EQ(fills, 1);
}

// Guard runs the body and, if it throws, returns the failure value given as its third argument and
// sets a last error chosen by the kind of exception.
TEST(EntryPoint, FirewallKeepsExceptionsIn) {
    SetLastError(0);
    EXPECT_EQ(Guard(Channel::kCrypt, "Throws", FALSE, []() -> BOOL { throw std::bad_alloc(); }),
              FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

    SetLastError(0);
    // The lambda spells out its return type because a body that only throws would be deduced as
    // void.
    EXPECT_EQ(Guard(Channel::kStore, "Throws", nullptr,
                    []() -> const char* { throw std::runtime_error("no"); }),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNAL_ERROR));

    // What the library throws for an impossible size is an allocation failure too.
    SetLastError(0);
    // std::bad_array_new_length derives from std::bad_alloc, so it must end in the same error as
    // the first case.
    EXPECT_EQ(Guard(Channel::kMsg, "Allocates", FALSE,
                    []() -> BOOL { throw std::bad_array_new_length(); }),
              FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

    // A body that returns is passed through, its last error untouched.
    SetLastError(0);
    // The failure value 0 must not replace a result that the body did return.
    EXPECT_EQ(Guard(Channel::kText, "Counts", 0u, [] { return 42u; }), 42u);
    EXPECT_EQ(Guard(Channel::kText, "Fails", FALSE, [] { return Fail(ERROR_MORE_DATA); }), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    int calls = 0;
    GuardVoid(Channel::kKernel, "Void", [&] { ++calls; });
    // An int is not a std::exception, so the guard has to catch every type; if this escaped, the
    // test itself would fail.
    GuardVoid(Channel::kKernel, "Void", [] { throw 1; });
    EXPECT_EQ(calls, 1);
}

// Run as a child of Tracing.LinesOnStandardErrorForTheNamedChannels with QUILL_TRACE set.
TEST(Tracing, Child) {
    // Skips in an ordinary run of the test binary; ChildTrace sets the variable when it starts the
    // child.
    if (std::getenv("QUILL_TRACE_CHILD") == nullptr)
        GTEST_SKIP() << "run by Tracing.LinesOnStandardErrorForTheNamedChannels";
    SetLastError(0);
    Guard(Channel::kCrypt, "CryptProbe", FALSE, [] { return Fail(ERROR_MORE_DATA); });
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));  // tracing keeps it
    Guard(Channel::kStore, "StoreProbe", FALSE, [] { return TRUE; });
    Guard(Channel::kText, "TextProbe", 0u, [] { return 7u; });
    Trace(Channel::kText, "TextProbe", "detail %d", 5);
    // Far longer than a trace line may be; the parent looks for the start of this line and for the
    // absence of a long run of x.
    Trace(Channel::kText, "Long", "%s", std::string(2000, 'x').c_str());

    // Arguments: numbers in hexadecimal, negative ones signed, pointers as addresses only.
    Guard(Channel::kCrypt, Called("ArgsProbe", DWORD{0x10}, -2, static_cast<void*>(nullptr)), FALSE,
          [] { return TRUE; });
    // The kernel, memory and drawing calls go through the kit as the others do.
    LocalFree(LocalAlloc(LMEM_ZEROINIT, 24));
    HeapFree(GetProcessHeap(), 0, HeapAlloc(GetProcessHeap(), 0, 8));
    SysFreeString(SysAllocString(L"bstr"));
    Sleep(0);
    // Null arguments make the call fail, which gives the parent a kernel line that ends with a
    // last error.
    FillRect(nullptr, nullptr, nullptr);
    Beep(440, 1);
    OutputDebugStringA("hunter2-not-in-the-trace");
}

// Starts this same test binary again with the given channels and returns what it wrote on standard
// error, or an empty string if it could not be started.
std::string ChildTrace(const char* channels) {
    char self[4096] = {};
    // readlink does not terminate the string; the zeroed array and the byte held back do.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return "";
    // The order of the redirections matters: standard error is first pointed at the pipe, then
    // standard output is discarded. The other way round both would be discarded.
    std::string command = std::string("QUILL_TRACE_CHILD=1 QUILL_TRACE=") + channels + " '" + self +
                          "' --gtest_filter=Tracing.Child 2>&1 >/dev/null";
    std::string out;
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, child)) > 0)
        out.append(buffer, n);
    // Called after the pipe is read to its end; a status other than 0 means that an expectation
    // failed inside the child.
    EXPECT_EQ(pclose(child), 0);
    return out;
}

TEST(Tracing, LinesOnStandardErrorForTheNamedChannels) {
    std::string traced = ChildTrace("crypt,text");
    // The search starts at a colon, so whatever a line has before it is left open.
    EXPECT_NE(traced.find(":quill:crypt:CryptProbe called\n"), std::string::npos) << traced;
    EXPECT_NE(traced.find(":quill:crypt:CryptProbe returned 0, last error 0xea\n"),
              std::string::npos)
        << traced;
    // The line ends right after the result, so a last error must not be added here.
    EXPECT_NE(traced.find(":quill:text:TextProbe returned 0x7\n"), std::string::npos) << traced;
    EXPECT_NE(traced.find(":quill:text:TextProbe detail 5\n"), std::string::npos) << traced;
    EXPECT_NE(traced.find(":quill:text:Long xxxx"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("StoreProbe"), std::string::npos) << traced;
    // The child sent 2000 of them, so a run of 600 would mean that the line was not cut.
    EXPECT_EQ(traced.find(std::string(600, 'x')), std::string::npos);  // lines are bounded

    EXPECT_NE(ChildTrace("all").find(":quill:store:StoreProbe returned 0x1\n"), std::string::npos);
    EXPECT_EQ(ChildTrace("").find("quill:"), std::string::npos);
}

TEST(Tracing, EachCallWithItsArgumentsAndResult) {
    const std::string traced = ChildTrace("crypt,kernel");
    // Entries that end in "(0x" stop before an address, which differs between runs. The other
    // numbers follow from the child's calls: 24 bytes are 0x18 and 440 is 0x1b8.
    for (const char* line : {
             ":quill:crypt:ArgsProbe called (0x10, -2, 0)\n",
             ":quill:crypt:ArgsProbe returned 0x1\n",
             ":quill:kernel:LocalAlloc called (0x40, 0x18)\n",
             ":quill:kernel:LocalFree returned 0\n",
             ":quill:kernel:GetProcessHeap called\n",
             ":quill:kernel:HeapAlloc called (0x",
             ":quill:kernel:HeapFree returned 0x1\n",
             ":quill:kernel:SysAllocString called (0x",
             ":quill:kernel:SysFreeString called (0x",
             ":quill:kernel:Sleep called (0)\n",
             ":quill:kernel:Sleep returned\n",
             ":quill:kernel:FillRect called (0, 0, 0)\n",
             ":quill:kernel:FillRect returned 0, last error 0x57\n",
             ":quill:kernel:Beep called (0x1b8, 0x1)\n",
             ":quill:kernel:OutputDebugStringA called (0x",
         })
        EXPECT_NE(traced.find(line), std::string::npos) << line << "\n" << traced;
    // What a pointer points to is never read into the trace: no text, PIN or password.
    EXPECT_EQ(traced.find("hunter2"), std::string::npos) << traced;
}

}  // namespace

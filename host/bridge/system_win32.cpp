// The bridge's system services on Windows: wide-character calls, text in UTF-8 outside.
#include "util/wide_text.h"
#include "util/win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bridge/system.h"
#include "quillhost/system.h"

namespace quill::bridge {

namespace {

// Carries messages over the process's original standard input and output, talks to a child process
// through two pipes, asks yes/no questions, locates configuration folders and holds a temporary
// file open while it is in use. Channel::Open has to come before the channel's reads and writes,
// since it sets the descriptors they use. Child and PrivateFile are built by factory functions
// that return null on failure, and their destructors release the handles. Transfers loop because
// the system may move fewer bytes than asked.
std::string Narrow(const std::wstring& wide, UINT codePage) {
    if (wide.empty())
        return std::string();
    BOOL lossy = FALSE;
    // WideCharToMultiByte fails for CP_UTF8 if it is given a used-default flag, so loss is tracked
    // for other code pages only.
    BOOL* usedDefault = codePage == CP_UTF8 ? nullptr : &lossy;
    int count = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, usedDefault);
    // A substituted character would make the text name a different file, so a lossy result is
    // dropped and the caller sees an empty string.
    if (count <= 0 || lossy)
        return std::string();
    std::string text(static_cast<size_t>(count), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), &text[0], count,
                        nullptr, nullptr);
    return text;
}

}  // namespace

// Channel -----------------------------------------------------------------------------------------

bool Channel::Open(std::string* error) {
    // The originals are duplicated before descriptors 0 and 1 are redirected below. From then on
    // stray prints go elsewhere and cannot corrupt the message stream, which uses in_ and out_
    // alone.
    in_ = _dup(0);
    out_ = _dup(1);
    int null = _open("NUL", _O_RDWR | _O_BINARY);
    // Standard output becomes standard error, or the null device when there is none (a
    // browser may start us without one).
    bool toError = _get_osfhandle(2) != -1 && _get_osfhandle(2) != -2;
    if (in_ < 0 || out_ < 0 || null < 0 || _dup2(toError ? 2 : null, 1) != 0 ||
        _dup2(null, 0) != 0) {
        *error = "cannot set up the channel";
        return false;
    }
    _close(null);
    // Text mode would turn \n into \r\n on output and treat byte 0x1A as the end of input, which
    // breaks binary data.
    _setmode(in_, _O_BINARY);
    _setmode(out_, _O_BINARY);
    // Code that writes to the standard handles rather than the C runtime's descriptors.
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(0)));
    return true;
}

// Loops until n bytes have arrived. With n = 4, an end before the first byte gives kEnd, while an
// end after two bytes gives kBroken, so callers can tell a stop between messages from a truncated
// one.
Channel::Read Channel::ReadExact(void* buffer, size_t n) {
    auto* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < n) {
        // The cap keeps the count within the int that _read returns, and the loop fetches the
        // rest.
        size_t step = n - got < 0x10000000 ? n - got : 0x10000000;
        int r = _read(in_, p + got, static_cast<unsigned>(step));
        if (r <= 0)
            return got == 0 ? Read::kEnd : Read::kBroken;
        got += static_cast<size_t>(r);
    }
    return Read::kOk;
}

bool Channel::WriteAll(const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        size_t step = n < 0x10000000 ? n : 0x10000000;
        int w = _write(out_, p, static_cast<unsigned>(step));
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Child -------------------------------------------------------------------------------------------

struct Child::Impl {
    HANDLE process = nullptr;
    HANDLE to = nullptr;
    HANDLE from = nullptr;
    std::string pending;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Child> Child::Start(const std::string& program, std::string* error) {
    // The pipe handles are created inheritable because the child receives its ends by inheritance.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, toChild = nullptr, fromChild = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &toChild, &inherit, 0)) {
        *error = "CreatePipe failed";
        return nullptr;
    }
    if (!CreatePipe(&fromChild, &childOut, &inherit, 0)) {
        CloseHandle(childIn);
        CloseHandle(toChild);
        *error = "CreatePipe failed";
        return nullptr;
    }
    // Our ends stay ours.
    SetHandleInformation(toChild, HANDLE_FLAG_INHERIT, 0);
    // If the child inherited our writing end, it would hold its own input open and never see it
    // end when we close ours.
    SetHandleInformation(fromChild, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childIn;
    si.hStdOutput = childOut;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::wstring command = L"\"" + WidenUtf8(host::SystemPath(program)) + L"\"";
    // CreateProcessW may modify the command line in place, so it gets a writable, terminated copy.
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi);
    // Saved at once, because the CloseHandle calls that follow may overwrite the last error.
    DWORD code = GetLastError();
    CloseHandle(childIn);
    // Our copy of the child's output end must go, or ReadLine would wait forever after the child
    // exits instead of seeing the pipe break.
    CloseHandle(childOut);
    if (!ok) {
        CloseHandle(toChild);
        CloseHandle(fromChild);
        *error = "cannot run " + program + ": error " + std::to_string(code);
        return nullptr;
    }
    CloseHandle(pi.hThread);
    auto impl = std::make_unique<Impl>();
    impl->process = pi.hProcess;
    impl->to = toChild;
    impl->from = fromChild;
    return std::unique_ptr<Child>(new Child(std::move(impl)));
}

Child::~Child() {
    // Closing the child's input first tells it to finish. It then has two seconds to exit by
    // itself before it is terminated.
    CloseHandle(impl_->to);
    CloseHandle(impl_->from);
    if (WaitForSingleObject(impl_->process, 2000) != WAIT_OBJECT_0)
        TerminateProcess(impl_->process, 1);
    CloseHandle(impl_->process);
}

bool Child::Write(std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(impl_->to, text.data(), static_cast<DWORD>(text.size()), &written,
                       nullptr) ||
            written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

// Returns one line without its ending and keeps the surplus for the next call: "ab\r\ncd" yields
// "ab" and leaves "cd" pending. Text without a newline at the end of the stream is not returned.
bool Child::ReadLine(std::string* line) {
    for (;;) {
        size_t nl = impl_->pending.find('\n');
        if (nl != std::string::npos) {
            *line = impl_->pending.substr(0, nl);
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            impl_->pending.erase(0, nl + 1);
            return true;
        }
        // Bounds memory when no newline comes. The test precedes the read, so pending can reach
        // 65536 + 4096 bytes at most.
        if (impl_->pending.size() > 65536)
            return false;
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(impl_->from, buffer, sizeof buffer, &got, nullptr) || got == 0)
            return false;
        impl_->pending.append(buffer, got);
    }
}

// No is the default button, so pressing Enter straight away does not consent. When no box appears,
// *yes is false as well.
bool AskWithMessageBox(const std::string& title, const std::string& text, bool* yes) {
    int answer =
        MessageBoxW(nullptr, WidenUtf8(text).c_str(), WidenUtf8(title).c_str(),
                    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SYSTEMMODAL | MB_SETFOREGROUND);
    *yes = answer == IDYES;
    return answer != 0;  // 0: no box could be shown (no desktop, no memory)
}

// Folders -----------------------------------------------------------------------------------------

namespace {

std::string EnvironmentFolder(const char* name) {
    std::string value;
    if (!host::GetEnvironment(name, &value))
        return std::string();
    return value;
}

}  // namespace

bool ReadConfigFile(const std::string& path, std::string* text) {
    return host::ReadWholeFile(path, text);
}

std::string SystemAllowListPath() {
    std::string data = EnvironmentFolder("ProgramData");
    if (data.empty())
        data = "C:\\ProgramData";
    return data + "\\Quillmark\\allowed-origins";
}

// QUILLMARK_HOME wins and is used without a subfolder, while APPDATA gets \Quillmark appended. An
// empty result means neither is set.
std::string UserHome() {
    std::string value = EnvironmentFolder("QUILLMARK_HOME");
    if (!value.empty())
        return host::SystemPath(value);
    value = EnvironmentFolder("APPDATA");
    return value.empty() ? std::string() : value + "\\Quillmark";
}

// PrivateFile -------------------------------------------------------------------------------------

std::unique_ptr<PrivateFile> PrivateFile::Create(std::string* error) {
    // The user's own temporary folder (under the profile), never a shared one.
    WCHAR folder[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH) {
        *error = "GetTempPathW failed";
        return nullptr;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        WCHAR name[MAX_PATH + 1];
        // With a unique number of 0 this call also creates the file, which is why it is opened
        // below with TRUNCATE_EXISTING and deleted on each failure.
        if (GetTempFileNameW(folder, L"qmf", 0, name) == 0) {
            *error = "GetTempFileNameW failed";
            return nullptr;
        }
        // The module takes the name in the ANSI code page: a folder it cannot name is no use.
        std::string ansi = Narrow(name, CP_ACP);
        if (ansi.empty()) {
            DeleteFileW(name);
            *error = "the temporary folder has a name outside the ANSI code page";
            return nullptr;
        }
        // Others may read it, as the module does, but never write, rename or delete it while
        // the handle is open: what is shown and hashed is what is signed.
        HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               TRUNCATE_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DeleteFileW(name);
            // Another process may have the new file open in a conflicting mode, so another name is
            // tried, up to 16 in all.
            continue;
        }
        std::unique_ptr<PrivateFile> file(new PrivateFile());
        file->handle_ = h;
        file->path_ = ansi;
        return file;
    }
    *error = "cannot create a temporary file";
    return nullptr;
}

// The handle is closed before deletion because its sharing mode does not permit deleting while it
// is open.
PrivateFile::~PrivateFile() {
    if (handle_ != nullptr)
        CloseHandle(static_cast<HANDLE>(handle_));
    if (!path_.empty())
        DeleteFileA(path_.c_str());
}

bool PrivateFile::Append(std::string_view bytes) {
    if (handle_ == nullptr)
        return false;
    while (!bytes.empty()) {
        DWORD written = 0;
        DWORD step = bytes.size() < 0x10000000 ? static_cast<DWORD>(bytes.size()) : 0x10000000;
        if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data(), step, &written, nullptr) ||
            written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
        // Counted per chunk, so size_ matches what was written even if a later chunk fails.
        size_ += written;
    }
    return true;
}

bool PrivateFile::Finish() {
    // The handle stays open, and with it the sharing mode that keeps others from changing it.
    return handle_ != nullptr && FlushFileBuffers(static_cast<HANDLE>(handle_)) != 0;
}

// May return fewer than n bytes; *got tells how many. The read also moves the position Append
// writes at, so appending belongs before reading.
bool PrivateFile::ReadAt(uint64_t offset, char* buffer, size_t n, size_t* got) {
    *got = 0;
    if (handle_ == nullptr)
        return false;
    OVERLAPPED at = {};
    // The 64-bit offset is split in halves: 0x100000002 becomes Offset 2 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    DWORD step = n < 0x10000000 ? static_cast<DWORD>(n) : 0x10000000;
    // Reading at or past the end counts as success with *got left at 0.
    if (!ReadFile(static_cast<HANDLE>(handle_), buffer, step, &read, &at))
        return GetLastError() == ERROR_HANDLE_EOF;
    *got = read;
    return true;
}

}  // namespace quill::bridge

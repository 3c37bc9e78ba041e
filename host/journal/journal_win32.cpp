// The journal's files on Windows: the user's own folder (%APPDATA%\Quillmark, or QUILLMARK_HOME),
// LockFileEx on the lock file, and MoveFileEx for the replacement.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "journal/journal_system.h"

namespace quill::journal::system {

const char kSeparator = '\\';

namespace {

std::wstring Wide(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string Why(const std::string& what, const std::string& path) {
    return what + " '" + path + "' (error " + std::to_string(GetLastError()) + ")";
}

struct File {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~File() {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

bool OpenFile(const std::string& path, DWORD access, DWORD disposition, File* out,
              std::string* error) {
    out->h = CreateFileW(Wide(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out->h == INVALID_HANDLE_VALUE) {
        if (disposition == OPEN_EXISTING && GetLastError() == ERROR_FILE_NOT_FOUND)
            return true;
        *error = Why("cannot open", path);
        return false;
    }
    return true;
}

bool WriteAll(HANDLE h, const std::string& text) {
    DWORD done = 0;
    return text.empty() ||
           (WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
            done == text.size());
}

}  // namespace

bool PrepareFolder(const std::string& folder, std::string* real, std::string* error) {
    // Each missing folder of the path, from the top.
    for (size_t at = folder.find_first_of("\\/", 3);; at = folder.find_first_of("\\/", at + 1)) {
        std::string part = folder.substr(0, at);
        if (!CreateDirectoryW(Wide(part).c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            *error = Why("cannot create the folder", part);
            return false;
        }
        if (at == std::string::npos)
            break;
    }
    *real = folder;
    while (real->size() > 3 && (real->back() == '\\' || real->back() == '/'))
        real->pop_back();
    return true;
}

std::unique_ptr<Lock> Lock::Take(const std::string& path, bool exclusive, std::string* error) {
    File file;
    if (!OpenFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, &file, error))
        return nullptr;
    OVERLAPPED at = {};
    if (!LockFileEx(file.h, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &at)) {
        *error = Why("cannot lock", path);
        return nullptr;
    }
    std::unique_ptr<Lock> lock(new Lock());
    lock->handle_ = reinterpret_cast<intptr_t>(file.h);
    file.h = INVALID_HANDLE_VALUE;
    return lock;
}

Lock::~Lock() {
    if (handle_ != -1)
        CloseHandle(reinterpret_cast<HANDLE>(handle_));  // the lock goes with the handle
}

bool Append(const std::string& path, const std::string& text, uint64_t* size, std::string* error) {
    File file;
    if (!OpenFile(path, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE, OPEN_ALWAYS, &file,
                  error)) {
        return false;
    }
    LARGE_INTEGER length = {};
    if (!GetFileSizeEx(file.h, &length)) {
        *error = Why("cannot examine", path);
        return false;
    }
    std::string out;
    if (length.QuadPart > 0) {
        // A writer killed in the middle of its line left no line feed: end that line first.
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(length.QuadPart - 1);
        at.OffsetHigh = static_cast<DWORD>((length.QuadPart - 1) >> 32);
        char last = '\n';
        DWORD got = 0;
        if (ReadFile(file.h, &last, 1, &got, &at) && got == 1 && last != '\n')
            out.push_back('\n');
    }
    out += text;
    if (!WriteAll(file.h, out)) {
        *error = Why("cannot write", path);
        return false;
    }
    *size = static_cast<uint64_t>(length.QuadPart) + out.size();
    return true;
}

bool ReadTail(const std::string& path, size_t max, std::string* text, std::string* error) {
    text->clear();
    File file;
    if (!OpenFile(path, GENERIC_READ, OPEN_EXISTING, &file, error))
        return false;
    if (file.h == INVALID_HANDLE_VALUE)
        return true;  // no journal yet
    LARGE_INTEGER length = {};
    if (!GetFileSizeEx(file.h, &length)) {
        *error = Why("cannot examine", path);
        return false;
    }
    uint64_t size = static_cast<uint64_t>(length.QuadPart);
    size_t want = size < max ? static_cast<size_t>(size) : max;
    LARGE_INTEGER from;
    from.QuadPart = static_cast<LONGLONG>(size - want);
    text->resize(want);
    DWORD got = 0;
    if (!SetFilePointerEx(file.h, from, nullptr, FILE_BEGIN) ||
        (want > 0 && !ReadFile(file.h, &(*text)[0], static_cast<DWORD>(want), &got, nullptr))) {
        *error = Why("cannot read", path);
        return false;
    }
    text->resize(got);
    return true;
}

bool Replace(const std::string& path, const std::string& text, std::string* error) {
    std::string aside = path + ".new";
    {
        File file;
        if (!OpenFile(aside, GENERIC_WRITE, CREATE_ALWAYS, &file, error))
            return false;
        if (!WriteAll(file.h, text) || !FlushFileBuffers(file.h)) {
            *error = Why("cannot write", aside);
            return false;
        }
    }
    if (!MoveFileExW(Wide(aside).c_str(), Wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = Why("cannot replace", path);
        DeleteFileW(Wide(aside).c_str());
        return false;
    }
    return true;
}

std::string NowUtc() {
    SYSTEMTIME t;
    GetSystemTime(&t);
    char text[96];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

std::string DefaultHome() {
    // As the bridge finds the folder: QUILLMARK_HOME (a POSIX path, under Wine, on drive Z:),
    // else %APPDATA%\Quillmark.
    const char* value = std::getenv("QUILLMARK_HOME");
    if (value != nullptr && value[0] != '\0') {
        std::string home = value;
        if (home.size() > 1 && home[0] == '/' && home[1] != '/') {
            home = "Z:" + home;
            for (char& c : home)
                c = c == '/' ? '\\' : c;
        }
        return home;
    }
    value = std::getenv("APPDATA");
    return value != nullptr && value[0] != '\0' ? std::string(value) + "\\Quillmark"
                                                : std::string();
}

}  // namespace quill::journal::system

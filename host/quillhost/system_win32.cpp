// quillhost's system services on Windows: wide-character calls, converted to and from UTF-8.
#include "util/wide_text.h"
#include "util/win32.h"

#include <shellapi.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "quillhost/system.h"

namespace quill::host {

// Offers the same services on Windows by converting UTF-8 to wide characters with Widen, calling
// the wide API and converting results back with Narrow. File functions first pass their path
// through SystemPath, so POSIX-style absolute paths also work under Wine. Text in the char type
// stays UTF-8 on the way in and out, except when Arguments has to fall back to argv.
const char kModuleFileName[] = "rizezuvired-orven_x64.dll";
const char kPlatformName[] = "windows";
const char kPathSeparators[] = "\\/";

namespace {

// Wine's ntdll exports this function and that of Windows does not.
bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

std::string SystemPath(const std::string& path) {
    // Exactly one leading slash qualifies, so a network path such as //server/share is left alone,
    // as is a bare slash. Under Wine, /tmp/x becomes Z:\tmp\x. The Wine lookup comes last and runs
    // only for paths of this form.
    if (path.size() < 2 || path[0] != '/' || path[1] == '/' || !UnderWine())
        return path;
    std::string dos = "Z:" + path;
    for (char& c : dos) {
        if (c == '/')
            c = '\\';
    }
    return dos;
}

std::vector<std::string> Arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.push_back(NarrowToUtf8(wide[i]));
    LocalFree(wide);
    return args;
}

std::string ExecutableDir() {
    WCHAR path[32768];
    DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof path / sizeof path[0]));
    if (n == 0 || n >= sizeof path / sizeof path[0])
        return ".";
    std::string exe = NarrowToUtf8(path);
    size_t sep = exe.find_last_of("\\/");
    return sep == std::string::npos ? "." : exe.substr(0, sep);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    std::wstring name = WidenUtf8(SystemPath(path));
    if (mode[0] == 'r') {
        struct _stat64 st;
        if (_wstat64(name.c_str(), &st) != 0 || (st.st_mode & _S_IFDIR) != 0)
            return nullptr;
    }
    return _wfopen(name.c_str(), WidenUtf8(mode).c_str());
}

bool FileExists(const std::string& path) {
    struct _stat64 st;
    return _wstat64(WidenUtf8(SystemPath(path)).c_str(), &st) == 0 && (st.st_mode & _S_IFREG) != 0;
}

bool GetEnvironment(const std::string& name, std::string* value) {
    const wchar_t* v = _wgetenv(WidenUtf8(name).c_str());
    if (v == nullptr)
        return false;
    *value = NarrowToUtf8(v);
    return true;
}

}  // namespace quill::host

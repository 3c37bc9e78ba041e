// quillhost's system services on POSIX systems.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "quillhost/system.h"

namespace quill::host {

// Maps the host's system services directly onto POSIX and C library calls. Paths, arguments and
// environment values are handed over byte for byte, so SystemPath and Arguments merely copy.
// Reading and writing hold their stream in a File, whose deleter closes it on early returns.
const char kModuleFileName[] = "rizezuvired-orven_x64.so";
const char kPlatformName[] = "linux";
const char kPathSeparators[] = "/";

std::string SystemPath(const std::string& path) {
    return path;
}

std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::string ExecutableDir() {
    char path[4096];
    // readlink adds no terminator and returns the number of bytes, so the string is built from
    // that count. For /opt/q/host the result is /opt/q; when the link cannot be read it is the
    // current directory.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    std::string exe(path, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr || mode[0] != 'r')
        return f;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool GetEnvironment(const std::string& name, std::string* value) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr)
        return false;
    *value = v;
    return true;
}

}  // namespace quill::host

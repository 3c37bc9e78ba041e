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

namespace {
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
}  // namespace

bool ReadWholeFile(const std::string& path, std::string* bytes) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return false;
    // Opening a directory for reading can succeed on POSIX, so it is refused here, before the
    // caller's bytes are cleared.
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    bytes->clear();
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0)
        bytes->append(buffer, n);
    return std::ferror(f.get()) == 0;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
    File f(std::fopen(path.c_str(), "wb"));
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    // Buffered data may fail to reach the disk only at closing, and the deleter would drop that
    // result. The stream is closed first in the expression so that it is closed even after a short
    // write.
    return std::fclose(f.release()) == 0 && ok;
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

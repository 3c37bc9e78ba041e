// Platform file: opening and reading the file of GetSignFile. Windows goes through the C runtime
// (fopen "rb", which leaves CreateFile's error as the last error); POSIX systems open without
// blocking and look at what was opened before reading from it.
#include "operations/sign_file.h"

#include <cerrno>
#include <cstdio>

#include "operations/file_error_platform.h"

#ifdef _WIN32

CSignFile::~CSignFile() {
    if (m_file != nullptr)
        std::fclose(m_file);
}

bool CSignFile::Open(const char* path) {
    m_file = std::fopen(path, "rb");
    if (m_file == nullptr)
        return false;
    if (_fseeki64(m_file, 0, SEEK_END) == 0)
        m_size = _ftelli64(m_file);
    std::rewind(m_file);
    return true;
}

int64_t CSignFile::Read(BYTE* buffer, size_t size) {
    const size_t read = std::fread(buffer, 1, size, m_file);
    if (read == 0 && std::ferror(m_file))
        return -1;  // ReadFile's error is the last error
    return static_cast<int64_t>(read);
}

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CSignFile::~CSignFile() {
    if (m_fd >= 0)
        close(m_fd);
}

bool CSignFile::Open(const char* path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; the flag does nothing
    // for the regular files that are read afterwards.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        KeepFileErrorAsLastError(errno);
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        KeepFileErrorAsLastError(errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    m_fd = fd;
    m_size = static_cast<int64_t>(status.st_size);
    return true;
}

int64_t CSignFile::Read(BYTE* buffer, size_t size) {
    for (;;) {
        const ssize_t read = ::read(m_fd, buffer, size);
        if (read >= 0)
            return static_cast<int64_t>(read);
        if (errno != EINTR) {
            KeepFileErrorAsLastError(errno);
            return -1;
        }
    }
}

#endif

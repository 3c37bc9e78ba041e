// The file GetSignFile signs, read in pieces. Only a regular file opens: a directory, a FIFO or a
// device is refused at once (a FIFO without a writer would block the browser's thread forever).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "util/win32.h"

class CSignFile {
  public:
    CSignFile() = default;
    ~CSignFile();
    CSignFile(const CSignFile&) = delete;
    CSignFile& operator=(const CSignFile&) = delete;

    // Opens path for reading; false with the system's error as the last error when it cannot be
    // opened or is no regular file (ERROR_ACCESS_DENIED, as Windows answers for a directory).
    bool Open(const char* path);
    // The size in bytes, or -1 when it cannot be told.
    int64_t Size() const { return m_size; }
    // Reads up to size bytes into buffer: how many were read, 0 at the end, or -1 on a read error
    // with the system's error as the last error.
    int64_t Read(BYTE* buffer, size_t size);

  private:
#ifdef _WIN32
    FILE* m_file = nullptr;
#else
    int m_fd = -1;
#endif
    int64_t m_size = -1;
};

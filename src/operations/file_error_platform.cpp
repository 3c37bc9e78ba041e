// Platform file: the C runtime's file errors differ between Windows and POSIX systems.
#include "operations/file_error_platform.h"

#include <cerrno>

#include "util/win32.h"

// Pass errno as the failed call left it, before any cleanup such as close can overwrite it.
void KeepFileErrorAsLastError(int errnoValue) {
#ifdef _WIN32
    (void)errnoValue;
#else
    switch (errnoValue) {
        case ENOENT:
            SetLastError(ERROR_FILE_NOT_FOUND);
            break;
        case ENOTDIR:
            SetLastError(ERROR_PATH_NOT_FOUND);
            break;
        // EISDIR joins the permission errors, so a directory gives the same code that
        // CSignFile::Open sets for a file that is not regular.
        case EACCES:
        case EPERM:
        case EISDIR:
            SetLastError(ERROR_ACCESS_DENIED);
            break;
        case EMFILE:
        case ENFILE:
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
            break;
        case ENAMETOOLONG:
            SetLastError(ERROR_INVALID_NAME);
            break;
        case ENOMEM:
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            break;
        case EIO:
            SetLastError(ERROR_READ_FAULT);
            break;
        // Values without a case, 0 included, still replace the last error, so no stale code gets
        // reported.
        default:
            SetLastError(ERROR_GEN_FAILURE);
            break;
    }
#endif
}

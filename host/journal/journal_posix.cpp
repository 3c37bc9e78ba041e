// The journal's files on POSIX systems: the folder checked by the layer's own checks of the
// Quillmark folder, files opened without following links and checked once open, flock for the
// lock, and rename for the replacement.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "home_folder.h"
#include "journal/journal_system.h"

namespace quill::journal::system {

const char kSeparator = '/';

namespace {

std::string Why(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

// An open descriptor, closed with the object.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

// Opens a file of the folder: never through a symbolic link, and only a regular file of this
// user with no other name (as the layer requires of the database's files).
bool OpenChecked(const std::string& path, int flags, Fd* out, std::string* error) {
    if (!quill::posix::CheckDataFile(path, error))
        return false;
    out->fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (out->fd < 0) {
        if (errno == ENOENT && (flags & O_CREAT) == 0)
            return true;
        *error = Why("cannot open", path);
        return false;
    }
    struct stat st;
    if (fstat(out->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1) {
        *error = "the file '" + path + "' is not a regular file of this user with one name";
        return false;
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool PrepareFolder(const std::string& folder, std::string* real, std::string* error) {
    return quill::posix::PrepareDataFolder(folder, real, error);
}

std::unique_ptr<Lock> Lock::Take(const std::string& path, bool exclusive, std::string* error) {
    Fd file;
    if (!OpenChecked(path, O_RDWR | O_CREAT, &file, error))
        return nullptr;
    while (flock(file.fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            *error = Why("cannot lock", path);
            return nullptr;
        }
    }
    std::unique_ptr<Lock> lock(new Lock());
    lock->handle_ = file.fd;
    file.fd = -1;
    return lock;
}

Lock::~Lock() {
    if (handle_ >= 0)
        close(static_cast<int>(handle_));  // the lock goes with the descriptor
}

bool Append(const std::string& path, const std::string& text, uint64_t* size, std::string* error) {
    Fd file;
    if (!OpenChecked(path, O_RDWR | O_APPEND | O_CREAT, &file, error))
        return false;
    struct stat st;
    if (fstat(file.fd, &st) != 0) {
        *error = Why("cannot examine", path);
        return false;
    }
    // A writer killed in the middle of its line left no line feed: end that line first, so that
    // this record starts a line of its own.
    std::string out;
    char last = '\n';
    if (st.st_size > 0 && pread(file.fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    if (last != '\n')
        out.push_back('\n');
    out += text;
    // One write of the whole line: with O_APPEND it lands whole at the end.
    if (!WriteAll(file.fd, out.data(), out.size())) {
        *error = Why("cannot write", path);
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size) + out.size();
    return true;
}

bool ReadTail(const std::string& path, size_t max, std::string* text, std::string* error) {
    text->clear();
    Fd file;
    if (!OpenChecked(path, O_RDONLY, &file, error))
        return false;
    if (file.fd < 0)
        return true;  // no journal yet
    struct stat st;
    if (fstat(file.fd, &st) != 0) {
        *error = Why("cannot examine", path);
        return false;
    }
    size_t size = static_cast<size_t>(st.st_size);
    size_t want = size < max ? size : max;
    text->resize(want);
    size_t got = 0;
    while (got < want) {
        ssize_t r =
            pread(file.fd, &(*text)[got], want - got, static_cast<off_t>(size - want + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *error = Why("cannot read", path);
            return false;
        }
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    text->resize(got);
    return true;
}

bool Replace(const std::string& path, const std::string& text, std::string* error) {
    std::string aside = path + ".new";
    unlink(aside.c_str());  // a replacement a killed writer left behind
    Fd file;
    if (!OpenChecked(aside, O_WRONLY | O_CREAT | O_EXCL, &file, error))
        return false;
    if (!WriteAll(file.fd, text.data(), text.size()) || fsync(file.fd) != 0) {
        *error = Why("cannot write", aside);
        unlink(aside.c_str());
        return false;
    }
    if (rename(aside.c_str(), path.c_str()) != 0) {
        *error = Why("cannot replace", path);
        unlink(aside.c_str());
        return false;
    }
    return true;
}

std::string NowUtc() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm utc;
    time_t seconds = now.tv_sec;
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(now.tv_usec / 1000));
    return text;
}

std::string DefaultHome() {
    // The layer's rule for the folder of user.db.
    const char* value = std::getenv("QUILLMARK_HOME");
    if (value != nullptr && value[0] != '\0')
        return value;
    value = std::getenv("XDG_DATA_HOME");
    if (value != nullptr && value[0] != '\0')
        return std::string(value) + "/quillmark";
    value = std::getenv("HOME");
    if (value != nullptr && value[0] != '\0')
        return std::string(value) + "/.local/share/quillmark";
    return std::string();
}

}  // namespace quill::journal::system

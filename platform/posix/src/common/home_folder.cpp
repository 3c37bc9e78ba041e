// Checks of the user database's folder and files (home_folder.h).
#include "home_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace quill::posix {
namespace {

// mkdir -p with mode 0700 for every folder created; existing ones are left as they are.
bool MakeFolders(const std::string& path) {
    // stat follows symbolic links, so a link to a folder counts as an existing folder, while a
    // file under the name makes the call fail.
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    // Missing parents are made first: for /a/b/c with only /a present, the calls go down to /a,
    // which ends the recursion, then /a/b and /a/b/c are created in that order. A slash at
    // position 0 means the parent is the root, which needs no creating.
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash)))
        return false;
    // EEXIST counts as success because another process may create the folder between the stat and
    // the mkdir; CheckFolders later refuses the path if it is not a folder.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

// "/a/b" gives "/a", and both "/a" and "/" give "/", so a walk upwards has to stop at "/" itself.
std::string Parent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

// The checks of a folder's real path and every folder above it; `rootMayOwn` lets the folder
// itself belong to root (a system folder such as /etc/quillmark), otherwise it must be ours.
bool CheckFolders(const std::string& resolved, bool rootMayOwn, std::string* problem) {
    const uid_t me = geteuid();
    for (std::string at = resolved;; at = Parent(at)) {
        struct stat st;
        // The path comes from realpath and holds no links, so lstat finds a folder at each step
        // unless something was changed since; a link put there meanwhile is not a folder and is
        // refused.
        if (lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *problem = "cannot examine the folder " + Quoted(at);
            return false;
        }
        const bool own = at == resolved;
        // For user 1000, a folder above owned by uid 0 passes and one owned by uid 1001 does not.
        // The folder itself must have uid 1000, unless rootMayOwn extends the rule for those above
        // to it.
        if (st.st_uid != me && (own && !rootMayOwn ? true : st.st_uid != 0)) {
            *problem = "the folder " + Quoted(at) + " belongs to another user (uid " +
                       std::to_string(st.st_uid) + "), who could read or replace the keys in " +
                       Quoted(resolved) +
                       "; use a folder of your own (set QUILLMARK_HOME), or, as root, chown " +
                       std::to_string(me) + " " + Quoted(at);
            return false;
        }
        // Group write counts as much as write for everyone: mode 0775 is refused, 0755 passes.
        const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool stickyOfRoot = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
        // Root's sticky folder passes only above the checked one: the sticky bit stops others from
        // renaming or removing entries they do not own, but not from creating new files, which the
        // folder itself must rule out.
        if (shared && (own || !stickyOfRoot)) {
            *problem = "the folder " + Quoted(at) +
                       " can be written by other users, who could read or replace the keys in " +
                       Quoted(resolved) + "; run: chmod go-w " + Quoted(at);
            return false;
        }
        if (at == "/")
            return true;
    }
}

}  // namespace

bool PrepareDataFolder(const std::string& folder, std::string* resolved, std::string* problem) {
    if (!MakeFolders(folder)) {
        *problem = "cannot create the folder " + Quoted(folder) + " (" + std::strerror(errno) +
                   "); set QUILLMARK_HOME to a folder of your own";
        return false;
    }
    // Given a null buffer, realpath allocates the result with malloc, so it is released with free.
    std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), &free);
    if (real == nullptr) {
        *problem =
            "cannot resolve the folder " + Quoted(folder) + " (" + std::strerror(errno) + ")";
        return false;
    }
    *resolved = real.get();
    // *resolved is already set when this check fails, so callers must go by the return value.
    return CheckFolders(*resolved, false, problem);
}

ConfigFile ReadConfigFile(const std::string& path, size_t limit, std::string* text,
                          std::string* problem) {
    // Cleared first, so a missing or refused file leaves no earlier content in *text.
    text->clear();
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), &free);
    if (real == nullptr)
        return ConfigFile::kMissing;  // no folder, no file
    const std::string resolved = real.get();
    if (!CheckFolders(resolved, true, problem)) {
        *problem += " (so " + Quoted(path) + " is not read)";
        return ConfigFile::kRefused;
    }
    // The file is opened through the checked real path, so a link in the given path that is
    // changed after the check has no effect. For the root the prefix is empty, giving "/name" and
    // not "//name".
    const std::string file = (resolved == "/" ? "" : resolved) + "/" + name;
    // No link is followed, and a device or pipe planted under the name cannot block the open.
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an ordinary outcome and leaves *problem untouched.
        if (errno == ENOENT)
            return ConfigFile::kMissing;
        *problem = errno == ELOOP ? "the file " + Quoted(path) +
                                        " is a symbolic link, which could lead anywhere; it is "
                                        "not read: put the file itself there"
                                  : "cannot read " + Quoted(path) + " (" + std::strerror(errno) +
                                        "); it is not read";
        return ConfigFile::kRefused;
    }
    struct stat st;
    const uid_t me = geteuid();
    std::string why;
    // fstat examines the file that was opened, whatever the name may point to by now. The first
    // failing test sets why, and a non-empty why skips the reading below.
    if (fstat(fd, &st) != 0)
        why = std::string(" cannot be examined (") + std::strerror(errno) + ")";
    else if (!S_ISREG(st.st_mode))
        why = " is not a regular file";
    else if (st.st_uid != me && st.st_uid != 0)
        why = " belongs to another user (uid " + std::to_string(st.st_uid) +
              "), who decides what it says; remove it (rm " + Quoted(path) +
              ") if you did not make it";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why = " can be written by other users, who could change what it says; run: chmod go-w " +
              Quoted(path);
    else if (static_cast<unsigned long long>(st.st_size) > limit)
        why = " is larger than " + std::to_string(limit) + " bytes, too large for what it holds";
    char chunk[4096];
    ssize_t n = 0;
    while (why.empty() && (n = read(fd, chunk, sizeof chunk)) > 0) {
        text->append(chunk, static_cast<size_t>(n));
        // Tested again while reading, since the file may grow after fstat. With a limit of 10000,
        // the third full chunk brings the text to 12288 bytes and ends the loop.
        if (text->size() > limit)
            why =
                " is larger than " + std::to_string(limit) + " bytes, too large for what it holds";
    }
    if (why.empty() && n < 0)
        why = std::string(" cannot be read (") + std::strerror(errno) + ")";
    close(fd);
    if (!why.empty()) {
        // Drops what was read before the failure, so no caller sees part of a refused file.
        text->clear();
        *problem = "the file " + Quoted(path) + why + "; it is not read";
        return ConfigFile::kRefused;
    }
    return ConfigFile::kRead;
}

bool CheckDataFile(const std::string& path, std::string* problem) {
    struct stat st;
    // Only ENOENT passes; for other errors the comma expression sets *problem and yields false.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || (*problem = "cannot examine " + Quoted(path), false);
    // lstat describes a symbolic link itself, so one is refused as not a regular file. The message
    // below tests in the same order, so it names the first rule broken.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        *problem = "the file " + Quoted(path) +
                   (!S_ISREG(st.st_mode)     ? " is not a regular file"
                    : st.st_uid != geteuid() ? " belongs to another user"
                                             : " has another name (a hard link)") +
                   ", so what the database writes there could reach someone else; remove it "
                   "(rm " +
                   Quoted(path) + ") if you did not make it";
        return false;
    }
    return true;
}

}  // namespace quill::posix

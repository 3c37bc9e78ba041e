// Checks of the user database's folder and files (home_folder.h).
#include "home_folder.h"

#include <errno.h>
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
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash)))
        return false;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

std::string Parent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

bool PrepareDataFolder(const std::string& folder, std::string* resolved, std::string* problem) {
    if (!MakeFolders(folder)) {
        *problem = "cannot create the folder " + Quoted(folder) + " (" + std::strerror(errno) +
                   "); set QUILLMARK_HOME to a folder of your own";
        return false;
    }
    std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), &free);
    if (real == nullptr) {
        *problem =
            "cannot resolve the folder " + Quoted(folder) + " (" + std::strerror(errno) + ")";
        return false;
    }
    *resolved = real.get();
    const uid_t me = geteuid();
    for (std::string at = *resolved;; at = Parent(at)) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *problem = "cannot examine the folder " + Quoted(at);
            return false;
        }
        const bool own = at == *resolved;
        if (st.st_uid != me && (own || st.st_uid != 0)) {
            *problem = "the folder " + Quoted(at) + " belongs to another user (uid " +
                       std::to_string(st.st_uid) + "), who could read or replace the keys in " +
                       Quoted(*resolved) +
                       "; use a folder of your own (set QUILLMARK_HOME), or, as root, chown " +
                       std::to_string(me) + " " + Quoted(at);
            return false;
        }
        const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool stickyOfRoot = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
        if (shared && (own || !stickyOfRoot)) {
            *problem = "the folder " + Quoted(at) +
                       " can be written by other users, who could read or replace the keys in " +
                       Quoted(*resolved) + "; run: chmod go-w " + Quoted(at);
            return false;
        }
        if (at == "/")
            return true;
    }
}

bool CheckDataFile(const std::string& path, std::string* problem) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || (*problem = "cannot examine " + Quoted(path), false);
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

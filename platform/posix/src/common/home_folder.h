// The folder that holds the user database, checked before the database is opened, the way OpenSSH
// checks ~/.ssh: another local user who owns the folder, or may write to it or to a folder above
// it, could swap or plant files the database writes keys into.
#pragma once

#include <string>

namespace quill::posix {

// Creates the folder where missing (mode 0700), resolves symbolic links with realpath, and checks
// the result: the folder must belong to this user, and it and every folder above it must belong
// to this user or to root and be writable by no one else (a sticky folder of root's, such as
// /tmp, excepted: no one can rename what is ours inside it). On success *resolved is the folder's
// real path. Otherwise false, with *problem a sentence that names the folder and the fix.
bool PrepareDataFolder(const std::string& folder, std::string* resolved, std::string* problem);

// Checks a file of the database (user.db, or its -wal or -shm files) that may already be there:
// a regular file of this user with no other name (a hard link planted by someone else would
// receive what SQLite writes). A missing file passes.
bool CheckDataFile(const std::string& path, std::string* problem);

// Reads a configuration file of the home or of the system (allowed-origins, ukey-providers.conf in
// QUILLMARK_HOME or /etc/quillmark), checked as the database is, since what they say decides
// which pages and which modules get at the keys: its folder and every folder above it must belong
// to this user or to root and be writable by no one else (a sticky folder of root's excepted
// above it), and the file must be a regular file, not a symbolic link, of this user or of root,
// writable by no one else, of at most `limit` bytes.
enum class ConfigFile { kRead, kMissing, kRefused };
ConfigFile ReadConfigFile(const std::string& path, size_t limit, std::string* text,
                          std::string* problem);

}  // namespace quill::posix

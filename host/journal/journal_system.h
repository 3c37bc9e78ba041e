// The journal's file operations, one platform file each (journal_posix.cpp, journal_win32.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quill::journal::system {

// Creates the folder where missing and checks it as the stores' folder is checked; *real is the
// folder's resolved path.
bool PrepareFolder(const std::string& folder, std::string* real, std::string* error);

// A lock on the file path (created where missing), held while the object lives.
class Lock {
  public:
    static std::unique_ptr<Lock> Take(const std::string& path, bool exclusive, std::string* error);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    Lock() = default;
    intptr_t handle_ = -1;
};

// Appends text to the file (made readable by this user only), after a line feed when the file's
// last byte is not one; *size is the file's size afterwards.
bool Append(const std::string& path, const std::string& text, uint64_t* size, std::string* error);
// The last max bytes of the file at most; a missing file reads as empty.
bool ReadTail(const std::string& path, size_t max, std::string* text, std::string* error);
// Replaces the file's contents at once: written beside it, flushed, renamed over it.
bool Replace(const std::string& path, const std::string& text, std::string* error);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string NowUtc();
// QUILLMARK_HOME, else the platform's default folder.
std::string DefaultHome();
extern const char kSeparator;

}  // namespace quill::journal::system

// What the bridge needs from the operating system beyond quillhost's services (system.h there):
// the native messaging channel, a child process spoken to over pipes, the consent message box, the
// allow-list and home folders, and private temporary files. One platform file each:
// system_posix.cpp and system_win32.cpp, with channel.cpp for what the two share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quill::bridge {

// The browser's channel: standard input and output as they were when the host started. Open()
// moves them to descriptors of their own and points standard output at standard error and
// standard input at the null device, so nothing the module or a library prints or reads can
// touch a frame. Binary mode on Windows.
class Channel {
  public:
    enum class Read { kOk, kEnd, kBroken };
    Channel() = default;
    // A channel over descriptors already open, left open by it (tests).
    Channel(int in, int out) : in_(in), out_(out) {}
    bool Open(std::string* error);
    // Reads exactly n bytes: kEnd when the input ends before the first byte, kBroken when it
    // ends or fails in the middle.
    Read ReadExact(void* buffer, size_t n);
    // Reads and drops n bytes.
    Read Skip(size_t n);
    bool WriteAll(const void* data, size_t n);

  private:
    int in_ = -1;
    int out_ = -1;
};

// A program run with its standard input and output on pipes to us, its standard error on ours.
// The destructor closes the pipes and waits for it (ending it if it does not go).
class Child {
  public:
    static std::unique_ptr<Child> Start(const std::string& program, std::string* error);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Write(std::string_view text);
    // One line without its line feed; false at the end of its output.
    bool ReadLine(std::string* line);

  private:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Windows: a yes/no message box; *yes tells the answer. False when no box could be shown (and
// always elsewhere: there is no desktop to ask on).
bool AskWithMessageBox(const std::string& title, const std::string& text, bool* yes);

// The system-wide allow-list of page origins.
std::string SystemAllowListPath();
// The user's Quillmark folder: QUILLMARK_HOME, else the platform's default.
std::string UserHome();

// Reads an allow-list file; false when it is missing or refused. On POSIX it passes the checks
// the user database's files pass (owner, mode, no symbolic link: home_folder.h of the layer),
// and a refused file is named on standard error with the fix. On Windows the folders' access
// lists protect it.
bool ReadConfigFile(const std::string& path, std::string* text);

// A file only this user can read, in a folder only this user can enter, removed when the object
// goes. Once finished, the file cannot change until the object goes: what is read from it through
// ReadAt (to show and hash it) is what the module reads through Path() (to sign it). On POSIX
// systems the finished file is held open read-only and has no name left in any folder (Path() is
// its descriptor's name in /proc); on Windows it stays open with a sharing mode that lets no one
// else write, rename or delete it.
class PrivateFile {
  public:
    static std::unique_ptr<PrivateFile> Create(std::string* error);
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    bool Append(std::string_view bytes);
    bool Finish();  // ends the writing and fixes the contents
    // Up to n bytes from offset into buffer; *got how many (0 at the end). Once finished only.
    bool ReadAt(uint64_t offset, char* buffer, size_t n, size_t* got);
    const std::string& Path() const { return path_; }
    size_t size() const { return size_; }

  private:
    PrivateFile() = default;
    std::string path_;
    std::string created_;     // the name it was written under, while it has one
    void* handle_ = nullptr;  // FILE* on POSIX while written, HANDLE on Windows
    int fd_ = -1;             // POSIX: the finished file, read-only
    size_t size_ = 0;
};

}  // namespace quill::bridge

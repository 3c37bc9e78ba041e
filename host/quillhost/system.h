// What quillhost needs from the operating system, with UTF-8 text throughout. One platform file
// each: system_posix.cpp and system_win32.cpp, with files.cpp for what they share.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace quill::host {

// File name of the module quillhost loads when no --module is given: it sits beside the host.
extern const char kModuleFileName[];
// "linux" or "windows", shown to pages as host.platform.
extern const char kPlatformName[];
// The separators of a file path: "/" on POSIX, "\\/" on Windows; the first is the preferred one.
extern const char kPathSeparators[];

// The command line as UTF-8 (on Windows from the wide command line, not the ANSI code page).
std::vector<std::string> Arguments(int argc, char** argv);
// Folder of the running executable, without a trailing separator.
std::string ExecutableDir();

// A path as the system's file calls take it. Under Wine a POSIX absolute path ("/tmp/x") names
// that file on drive Z:, whatever the current drive.
std::string SystemPath(const std::string& path);

// A file opened with a C mode ("rb", "wb"), or nullptr; a folder does not open for reading.
// ReadWholeFile and WriteWholeFile (files.cpp) are built on it.
std::FILE* OpenFile(const std::string& path, const char* mode);
bool ReadWholeFile(const std::string& path, std::string* bytes);
bool WriteWholeFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
bool GetEnvironment(const std::string& name, std::string* value);

}  // namespace quill::host

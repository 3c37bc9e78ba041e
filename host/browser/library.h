// A loaded module and its exported symbols; one platform file each (library_posix.cpp with dlopen,
// library_win32.cpp with LoadLibraryW), chosen in CMake.
#pragma once

#include <memory>
#include <string>

namespace quill::browser {

class Library {
  public:
    // Loads the module at path (UTF-8); none with *error set when it cannot be loaded.
    static std::unique_ptr<Library> Open(const std::string& path, std::string* error);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    void* Symbol(const char* name) const;

  private:
    explicit Library(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace quill::browser

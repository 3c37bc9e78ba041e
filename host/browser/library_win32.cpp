// Module loading on Windows.
#include <string>
#include <vector>

#include "browser/library.h"
#include "util/win32.h"

namespace quill::browser {

namespace {

// Loads a DLL from a UTF-8 path by widening it to UTF-16 for LoadLibraryW; the Library object
// keeps the module handle, looks up exports through it and frees the module when destroyed.
std::wstring Widen(const std::string& text) {
    // Length -1 counts the terminating zero too: "ab" gives 3, so the buffer filled below can be
    // read as a C string.
    int count = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (count <= 0)
        return std::wstring();
    std::vector<WCHAR> wide(static_cast<size_t>(count));
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), count);
    return std::wstring(wide.data());
}

}  // namespace

std::unique_ptr<Library> Library::Open(const std::string& path, std::string* error) {
    HMODULE module = LoadLibraryW(Widen(path).c_str());
    if (module == nullptr) {
        *error = "cannot load " + path + ": error " +
                 std::to_string(static_cast<unsigned>(GetLastError()));
        return nullptr;
    }
    return std::unique_ptr<Library>(new Library(reinterpret_cast<void*>(module)));
}

Library::~Library() {
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

void* Library::Symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

}  // namespace quill::browser

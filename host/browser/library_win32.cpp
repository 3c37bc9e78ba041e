// Module loading on Windows.
#include <string>
#include <vector>

#include "browser/library.h"
#include "util/wide_text.h"
#include "util/win32.h"

namespace quill::browser {

namespace {}  // namespace

// Loads a module from a UTF-8 path and ties it to the returned object, whose destructor gives up
// the module reference, so addresses from Symbol should be used only while that object lives.
std::unique_ptr<Library> Library::Open(const std::string& path, std::string* error) {
    HMODULE module = LoadLibraryW(WidenUtf8(path).c_str());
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
    // Null when the module exports no such name.
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

}  // namespace quill::browser

// Module loading on POSIX systems.
#include <dlfcn.h>

#include "browser/library.h"

namespace quill::browser {

std::unique_ptr<Library> Library::Open(const std::string& path, std::string* error) {
    // RTLD_LOCAL keeps the module's symbols to itself, as a browser loads plug-ins. RTLD_NODELETE
    // keeps its code mapped after dlclose, so leak reports at process exit can still name it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* reason = dlerror();
        *error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
        return nullptr;
    }
    return std::unique_ptr<Library>(new Library(handle));
}

Library::~Library() {
    dlclose(handle_);
}

void* Library::Symbol(const char* name) const {
    return dlsym(handle_, name);
}

}  // namespace quill::browser

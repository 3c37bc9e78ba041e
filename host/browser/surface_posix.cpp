// The paint surface where there is no GDI: a device context handle the POSIX layer accepts and
// records, distinct for every surface.
#include "browser/browser.h"

namespace quill::browser {

Surface::Surface() : dc_(reinterpret_cast<HDC>(new char)) {}
Surface::~Surface() {
    delete reinterpret_cast<char*>(dc_);
}

}  // namespace quill::browser

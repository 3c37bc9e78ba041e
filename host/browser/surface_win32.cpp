// The paint surface on Windows: a memory device context with a small bitmap selected into it, so
// the instance's drawing calls meet a real DC.
#include "browser/browser.h"

namespace quill::browser {

Surface::Surface() : dc_(CreateCompatibleDC(nullptr)) {
    if (dc_ == nullptr)
        return;
    HBITMAP bitmap = CreateCompatibleBitmap(dc_, 300, 150);
    if (bitmap == nullptr)
        return;
    bitmap_ = bitmap;
    previous_ = SelectObject(dc_, bitmap);
}

Surface::~Surface() {
    if (dc_ == nullptr)
        return;
    if (previous_ != nullptr)
        SelectObject(dc_, static_cast<HGDIOBJ>(previous_));
    if (bitmap_ != nullptr)
        DeleteObject(static_cast<HGDIOBJ>(bitmap_));
    DeleteDC(dc_);
}

}  // namespace quill::browser

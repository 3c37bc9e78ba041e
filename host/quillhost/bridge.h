// Plug-in objects in page script. Each NPObject reaches script as a Proxy whose traps call the
// object's hooks through the browser table, the way page script sees a plug-in object in a
// browser: property reads and writes, 'in', method calls, calling and constructing the object
// itself. Values convert both ways as browsers convert them.
#pragma once

#include <duktape.h>

#include <memory>
#include <vector>

#include "browser/browser.h"

namespace quill::host {

// One script face of an NPObject and the reference it holds.
struct ObjectRef {
    NPObject* object = nullptr;             // one reference while not null
    browser::Instance* instance = nullptr;  // the <embed> it stands for, if any
    int pageReferences = 0;                 // taken with host.retain, given back with host.release
};

class Bridge {
  public:
    Bridge(duk_context* ctx, browser::Browser& browser);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    static Bridge& Of(duk_context* ctx);

    // Pushes the script face of object, taking over one reference of the caller's.
    ObjectRef* PushObject(NPObject* object, browser::Instance* instance);
    // The plug-in object behind the script value at idx, or none.
    ObjectRef* RefAt(duk_idx_t idx);
    // Gives back the reference a script face holds (its instance went, or the face did).
    void Drop(ObjectRef* ref);
    // Drops the references of every face; the page's own (host.retain) stay counted.
    void DropAll();

    // The variant for the script value at idx; false (with *why) for a value that cannot pass.
    bool ToVariant(duk_idx_t idx, browser::Variant* out, const char** why);
    // Pushes the script value of a variant (objects gain a reference of their own).
    void PushVariant(const NPVariant& value);

    const NPNetscapeFuncs& table() const { return table_; }
    browser::Browser& browser() { return browser_; }

  private:
    duk_context* ctx_;
    browser::Browser& browser_;
    NPNetscapeFuncs table_;
    std::vector<std::unique_ptr<ObjectRef>> refs_;
};

}  // namespace quill::host

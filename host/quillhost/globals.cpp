// The page globals. Native functions that may raise follow script_error.h.
#include "quillhost/globals.h"

#include <cstdio>
#include <string>

#include "quillhost/page.h"
#include "quillhost/script_error.h"
#include "quillhost/system.h"
#include "quillhost/text.h"

namespace quill::host {

// Gives page script its functions and values as Duktape C functions over the Page, its browser and
// its bridge. InstallPageGlobals hangs them on the global object. Functions that can fail return
// false with a text in Message and do not throw themselves, because a Duktape throw may be a
// longjmp that skips the destructors of their std::string locals. Plug-in objects arrive as script
// faces and are resolved to an ObjectRef, the state the calls share: embed creates it with an
// instance, destroy clears that instance, retain and release keep their count in it.
const char kExitMarker[] = DUK_HIDDEN_SYMBOL("quillExit");

namespace {

// Does not coerce: a value that is not a string gives a null pointer and length 0, hence an empty
// result. Callers check with RequireString or convert the value beforehand.
std::string Utf8At(duk_context* ctx, duk_idx_t idx) {
    duk_size_t len = 0;
    const char* s = duk_get_lstring(ctx, idx, &len);
    return EngineToUtf8(std::string_view(s != nullptr ? s : "", len));
}

void PushUtf8(duk_context* ctx, const std::string& utf8) {
    std::string engine = Utf8ToEngine(utf8);
    duk_push_lstring(ctx, engine.data(), engine.size());
}

// print(...) and console.log(...): the arguments as strings, separated by spaces.
void WriteLine(duk_context* ctx, FILE* out) {
    duk_idx_t n = duk_get_top(ctx);
    std::string line;
    for (duk_idx_t i = 0; i < n; ++i) {
        if (i > 0)
            line += ' ';
        // Relies on the caller having turned the arguments into strings in place; a number still
        // on the stack would come out as nothing.
        line += Utf8At(ctx, i);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

duk_ret_t Print(duk_context* ctx) {
    // The safe variant turns an error thrown by an argument's own toString into a string instead
    // of raising it. print(1, "a") writes "1 a" and a newline.
    for (duk_idx_t i = 0, n = duk_get_top(ctx); i < n; ++i)
        duk_safe_to_string(ctx, i);
    WriteLine(ctx, stdout);
    return 0;
}

duk_ret_t PrintError(duk_context* ctx) {
    for (duk_idx_t i = 0, n = duk_get_top(ctx); i < n; ++i)
        duk_safe_to_string(ctx, i);
    WriteLine(ctx, stderr);
    return 0;
}

bool RequireString(duk_context* ctx, duk_idx_t idx, const char* what, Message* m) {
    // Duktape stores symbols as strings, so duk_is_string alone would let them through. Numbers
    // are refused too, and so is a missing argument, which arrives as undefined.
    if (duk_is_string(ctx, idx) && !duk_is_symbol(ctx, idx))
        return true;
    std::snprintf(m->text, sizeof m->text, "%s: a string is expected", what);
    return false;
}

// The embedded plug-in object given as argument idx, with its instance.
ObjectRef* EmbeddedAt(duk_context* ctx, duk_idx_t idx, const char* what, Message* m) {
    ObjectRef* ref = Page::Of(ctx).bridge().RefAt(idx);
    // A face without an instance is an object the plug-in handed out some other way, or one whose
    // instance destroy has already ended; neither can be painted, sent keys or destroyed.
    if (ref == nullptr || ref->instance == nullptr) {
        std::snprintf(m->text, sizeof m->text,
                      "%s: an object returned by embed() and not yet destroyed is expected", what);
        return nullptr;
    }
    return ref;
}

// embed(mimeType): an instance as <embed type=mimeType> makes it, and its scriptable object.
bool DoEmbed(duk_context* ctx, Message* m) {
    if (!RequireString(ctx, 0, "embed", m))
        return false;
    Page& page = Page::Of(ctx);
    std::string mime = Utf8At(ctx, 0);
    // The match is exact, including case, and comes before New so that a refusal leaves no
    // instance to clean up.
    if (mime != page.options().mime) {
        std::snprintf(m->text, sizeof m->text,
                      "embed: no plug-in handles the MIME type \"%s\" (the module handles \"%s\")",
                      mime.c_str(), page.options().mime.c_str());
        return false;
    }
    browser::Browser& b = page.browser();
    NPError err = NPERR_NO_ERROR;
    browser::Instance* instance = b.New(mime, &err);
    if (instance == nullptr) {
        std::snprintf(m->text, sizeof m->text, "embed: NPP_New failed with error %d", err);
        return false;
    }
    err = instance->SetWindow();
    if (err != NPERR_NO_ERROR) {
        // From here until PushObject succeeds no script face knows the instance, so a failing path
        // has to destroy it itself.
        b.Destroy(instance);
        std::snprintf(m->text, sizeof m->text, "embed: NPP_SetWindow failed with error %d", err);
        return false;
    }
    NPObject* object = instance->GetScriptableObject(&err);
    if (object == nullptr) {
        b.Destroy(instance);
        std::snprintf(m->text, sizeof m->text,
                      "embed: the plug-in gave no scriptable object (NPP_GetValue error %d)", err);
        return false;
    }
    // Hands the reference in object over to the face, so there is no release here. The face stays
    // on the stack as embed's result.
    page.bridge().PushObject(object, instance);
    return true;
}

// destroy(obj): NPP_Destroy for its instance; the object's script face then lets go of it.
bool DoDestroy(duk_context* ctx, Message* m) {
    ObjectRef* ref = EmbeddedAt(ctx, 0, "destroy", m);
    if (ref == nullptr)
        return false;
    Page& page = Page::Of(ctx);
    // The instance is ended while ref still names it, then the pointer is cleared so that a second
    // destroy, paint or key on the same face is refused by EmbeddedAt. Drop comes last and gives
    // back the face's reference.
    page.browser().Destroy(ref->instance);
    ref->instance = nullptr;
    page.bridge().Drop(ref);
    return true;
}

bool DoReadFile(duk_context* ctx, Message* m) {
    if (!RequireString(ctx, 0, "host.readFile", m))
        return false;
    std::string path = Utf8At(ctx, 0);
    std::string bytes;
    if (!ReadWholeFile(path, &bytes)) {
        std::snprintf(m->text, sizeof m->text, "host.readFile: cannot read %s", path.c_str());
        return false;
    }
    // The file's bytes are taken as UTF-8 text and converted to the engine's own string form.
    PushUtf8(ctx, bytes);
    return true;
}

bool DoWriteFile(duk_context* ctx, Message* m) {
    // Both arguments are checked before the file is touched, so a bad second argument leaves an
    // existing file as it was.
    if (!RequireString(ctx, 0, "host.writeFile", m) ||
        !RequireString(ctx, 1, "host.writeFile", m)) {
        return false;
    }
    std::string path = Utf8At(ctx, 0);
    if (!WriteWholeFile(path, Utf8At(ctx, 1))) {
        std::snprintf(m->text, sizeof m->text, "host.writeFile: cannot write %s", path.c_str());
        return false;
    }
    return true;
}

bool DoFileExists(duk_context* ctx, Message* m) {
    if (!RequireString(ctx, 0, "host.fileExists", m))
        return false;
    duk_push_boolean(ctx, FileExists(Utf8At(ctx, 0)));
    return true;
}

bool DoEnv(duk_context* ctx, Message* m) {
    if (!RequireString(ctx, 0, "host.env", m))
        return false;
    std::string value;
    if (GetEnvironment(Utf8At(ctx, 0), &value)) {
        PushUtf8(ctx, value);
    } else {
        // A failed lookup is an ordinary answer here, not an error as in readFile, so a page can
        // test for undefined.
        duk_push_undefined(ctx);
    }
    return true;
}

// host.paint(obj[, [left, top, right, bottom]]): WM_PAINT, with a dirty rectangle if given.
bool DoPaint(duk_context* ctx, Message* m) {
    ObjectRef* ref = EmbeddedAt(ctx, 0, "host.paint", m);
    if (ref == nullptr)
        return false;
    RECT dirty{};
    // Anything but an array, a left-out argument included, means no rectangle, and Paint then gets
    // null.
    bool haveDirty = duk_is_array(ctx, 1) != 0;
    if (haveDirty) {
        LONG* fields[] = {&dirty.left, &dirty.top, &dirty.right, &dirty.bottom};
        // Reads exactly four entries in the order of fields; a missing or non-numeric one counts
        // as 0 and extra ones are ignored. [10, 20] gives left 10, top 20, right 0, bottom 0.
        for (duk_uarridx_t i = 0; i < 4; ++i) {
            duk_get_prop_index(ctx, 1, i);
            *fields[i] = static_cast<LONG>(duk_get_int_default(ctx, -1, 0));
            duk_pop(ctx);
        }
    }
    duk_push_boolean(ctx, ref->instance->Paint(haveDirty ? &dirty : nullptr) != 0);
    return true;
}

// host.key(obj, code): WM_KEYDOWN with the virtual key code.
bool DoKey(duk_context* ctx, Message* m) {
    ObjectRef* ref = EmbeddedAt(ctx, 0, "host.key", m);
    if (ref == nullptr)
        return false;
    // A missing or non-numeric code becomes 0 and is still sent.
    auto code = static_cast<uintptr_t>(duk_get_uint_default(ctx, 1, 0));
    duk_push_boolean(ctx, ref->instance->KeyDown(code) != 0);
    return true;
}

// host.retain(obj) / host.release(obj): a reference the page holds itself and must give back;
// one not given back by the end of the page is reported as a leak.
bool DoRetainOrRelease(duk_context* ctx, bool retain, Message* m) {
    const char* what = retain ? "host.retain" : "host.release";
    ObjectRef* ref = Page::Of(ctx).bridge().RefAt(0);
    // Only a live object is needed, not an instance, so objects returned by plug-in methods can be
    // retained as well as embedded ones.
    if (ref == nullptr || ref->object == nullptr) {
        std::snprintf(m->text, sizeof m->text, "%s: a live plug-in object is expected", what);
        return false;
    }
    if (retain) {
        // This reference comes on top of the face's own. The count lets release refuse to give
        // back more than the page took: after retain, release, a second release finds 0 and
        // raises.
        browser::RetainObject(ref->object);
        ++ref->pageReferences;
    } else {
        if (ref->pageReferences == 0) {
            std::snprintf(m->text, sizeof m->text, "%s: the page holds no reference to release",
                          what);
            return false;
        }
        --ref->pageReferences;
        browser::ReleaseObject(ref->object);
    }
    return true;
}

bool DoRetain(duk_context* ctx, Message* m) {
    return DoRetainOrRelease(ctx, true, m);
}
bool DoRelease(duk_context* ctx, Message* m) {
    return DoRetainOrRelease(ctx, false, m);
}

// host.accounts(): what the browser counts as alive right now.
duk_ret_t Accounts(duk_context* ctx) {
    browser::Accounts a = browser::CurrentAccounts();
    duk_push_object(ctx);
    // Script numbers are doubles, so counts stay exact up to 2^53.
    duk_push_number(ctx, static_cast<double>(a.liveObjects));
    duk_put_prop_string(ctx, -2, "objects");
    duk_push_number(ctx, static_cast<double>(a.liveBlocks));
    duk_put_prop_string(ctx, -2, "blocks");
    duk_push_number(ctx, static_cast<double>(a.liveBytes));
    duk_put_prop_string(ctx, -2, "bytes");
    return 1;
}

// host.exit(code): ends the page; unwinds it with an error that carries the exit marker.
duk_ret_t Exit(duk_context* ctx) {
    int code = duk_get_int_default(ctx, 0, 0);
    // The code is recorded before the throw, since nothing after duk_throw runs.
    Page::Of(ctx).RequestExit(code);
    duk_push_error_object(ctx, DUK_ERR_ERROR, "host.exit(%d)", code);
    // The marker tells this error from one a page throws with the same text. Its key is a hidden
    // symbol, which ordinary script cannot name or list.
    duk_push_true(ctx);
    duk_put_prop_string(ctx, -2, kExitMarker);
    (void)duk_throw(ctx);
    return 0;
}

// Expects the receiving object on top of the stack and leaves it there. A fixed nargs pads missing
// arguments with undefined and drops extra ones; DUK_VARARGS keeps the real count, which Print
// needs.
void PutFunction(duk_context* ctx, const char* name, duk_c_function fn, duk_idx_t nargs) {
    duk_push_c_function(ctx, fn, nargs);
    duk_put_prop_string(ctx, -2, name);
}

void PutString(duk_context* ctx, const char* name, const std::string& utf8) {
    PushUtf8(ctx, utf8);
    duk_put_prop_string(ctx, -2, name);
}

std::string DirectoryOf(const std::string& path) {
    size_t sep = path.find_last_of(kPathSeparators);
    if (sep == std::string::npos)
        return ".";
    // A separator at position 0 is kept, as the root would otherwise become an empty path. With
    // '/' as separator, "/a.js" gives "/", "pages/a.js" gives "pages" and "a.js" gives ".".
    return sep == 0 ? path.substr(0, 1) : path.substr(0, sep);
}

}  // namespace

// The Page must already be reachable from ctx. The value stack ends as it began.
void InstallPageGlobals(duk_context* ctx) {
    const Options& options = Page::Of(ctx).options();
    duk_push_global_object(ctx);
    // The number inside Native is 1 where the function leaves a result on the stack and 0 where it
    // does not; the last argument is how many arguments script passes. Keep both in step with the
    // function.
    PutFunction(ctx, "embed", Native<DoEmbed, 1>, 1);
    PutFunction(ctx, "destroy", Native<DoDestroy, 0>, 1);
    PutFunction(ctx, "print", Print, DUK_VARARGS);

    duk_push_object(ctx);
    PutFunction(ctx, "log", Print, DUK_VARARGS);
    PutFunction(ctx, "error", PrintError, DUK_VARARGS);
    duk_put_prop_string(ctx, -2, "console");

    duk_push_object(ctx);
    duk_push_array(ctx);
    for (size_t i = 0; i < options.args.size(); ++i) {
        PushUtf8(ctx, options.args[i]);
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
    }
    duk_put_prop_string(ctx, -2, "args");
    PutString(ctx, "scriptPath", options.script);
    // The interactive prompt has no script, so its directory is the current one.
    PutString(ctx, "scriptDir", options.script.empty() ? "." : DirectoryOf(options.script));
    PutString(ctx, "module", options.module);
    PutString(ctx, "mimeType", options.mime);
    PutString(ctx, "platform", kPlatformName);
    PutFunction(ctx, "readFile", Native<DoReadFile, 1>, 1);
    PutFunction(ctx, "writeFile", Native<DoWriteFile, 0>, 2);
    PutFunction(ctx, "fileExists", Native<DoFileExists, 1>, 1);
    PutFunction(ctx, "env", Native<DoEnv, 1>, 1);
    PutFunction(ctx, "paint", Native<DoPaint, 1>, 2);
    PutFunction(ctx, "key", Native<DoKey, 1>, 2);
    PutFunction(ctx, "retain", Native<DoRetain, 0>, 1);
    PutFunction(ctx, "release", Native<DoRelease, 0>, 1);
    PutFunction(ctx, "accounts", Accounts, 0);
    PutFunction(ctx, "exit", Exit, 1);
    duk_put_prop_string(ctx, -2, "host");
    duk_pop(ctx);
}

}  // namespace quill::host

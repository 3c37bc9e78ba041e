// A small NPAPI plug-in for testing the host itself: it shows what arrives from script (types,
// bytes, argument counts), sends values back unchanged, fails on request, and leaks browser
// memory or object references when asked, so the host's leak report can be seen at work.
// MIME type "application/x-quill-probe".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "npapi/npfunctions.h"

namespace {

// Implements a scriptable object whose methods and properties exercise the host's value passing
// and accounting. NP_Initialize fills this function table, and nearly all other code calls the
// browser through it, so it must run before an instance is made. New creates a ProbeObject through
// g_class and keeps one reference in the instance; GetValue hands out further references, and
// script calls then arrive at Invoke, GetProperty and SetProperty. Values cross the border by
// Copy, so each side owns what it holds.
NPNetscapeFuncs g_browser;

// The NPObject base lets the class callbacks cast the browser's pointer back to this type.
struct ProbeObject : NPObject {
    NPVariant value;  // the "value" property
};

// Integer identifiers yield an empty name, which matches no method or property. The name comes in
// browser memory, so it is copied and then given back with memfree.
std::string NameOf(NPIdentifier id) {
    if (!g_browser.identifierisstring(id))
        return std::string();
    NPUTF8* name = g_browser.utf8fromidentifier(id);
    std::string text = name != nullptr ? name : "";
    g_browser.memfree(name);
    return text;
}

// The list has to agree with the names Invoke handles, since HasMethod answers from it.
bool IsMethod(const std::string& name) {
    static const char* const kMethods[] = {"typeOf", "echo",       "byteLength", "bytes",  "count",
                                           "fail",   "leakMemory", "leakObject", "badFree"};
    for (const char* m : kMethods) {
        if (name == m)
            return true;
    }
    return false;
}

// The receiver releases the characters as browser memory, so they must come from memalloc. The
// terminator is copied but not counted: "abc" takes 4 bytes and has length 3.
void SetString(NPVariant* result, const std::string& text) {
    auto* chars = static_cast<NPUTF8*>(g_browser.memalloc(static_cast<uint32_t>(text.size() + 1)));
    std::memcpy(chars, text.c_str(), text.size() + 1);
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = chars;
    result->value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
}

void SetInt(NPVariant* result, int32_t value) {
    result->type = NPVariantType_Int32;
    result->value.intValue = value;
}

// A copy the receiver owns: strings in new browser memory, objects with a reference of their own.
void Copy(const NPVariant& from, NPVariant* to) {
    // The length is used rather than a terminator, so zero bytes inside a string survive.
    if (from.type == NPVariantType_String) {
        SetString(to, std::string(from.value.stringValue.UTF8Characters,
                                  from.value.stringValue.UTF8Length));
    } else {
        *to = from;
        if (from.type == NPVariantType_Object)
            g_browser.retainobject(from.value.objectValue);
    }
}

const char* TypeName(NPVariantType type) {
    static const char* const kNames[] = {"Void",   "Null",   "Bool",  "Int32",
                                         "Double", "String", "Object"};
    // The names are indexed by the type's numeric value, so they must stay in the order of the
    // NPVariantType enumeration.
    return type <= NPVariantType_Object ? kNames[type] : "?";
}

// Called by the browser from createobject. The value starts as Void, so releasing it before the
// first assignment does nothing.
NPObject* Allocate(NPP, NPClass*) {
    auto* object = static_cast<ProbeObject*>(std::calloc(1, sizeof(ProbeObject)));
    if (object != nullptr)
        object->value.type = NPVariantType_Void;
    return object;
}

// The stored value may own a string or an object reference, so it is released before the memory
// that holds it.
void Deallocate(NPObject* object) {
    g_browser.releasevariantvalue(&static_cast<ProbeObject*>(object)->value);
    std::free(object);
}

void Invalidate(NPObject*) {}

bool HasMethod(NPObject*, NPIdentifier name) {
    return IsMethod(NameOf(name));
}

// Methods that ignore their arguments are handled first; those after the count check need exactly
// one. Returning false tells the browser that the call failed.
bool Invoke(NPObject* object, NPIdentifier id, const NPVariant* args, uint32_t count,
            NPVariant* result) {
    std::string name = NameOf(id);
    if (name == "count") {
        SetInt(result, static_cast<int32_t>(count));
        return true;
    }
    if (name == "fail") {
        g_browser.setexception(object, "probe: failing as asked");
        return false;
    }
    if (name == "leakMemory") {
        void* block = g_browser.memalloc(24);
        // The 19 characters and their terminator make 20 bytes, which fit in the block of 24.
        std::memcpy(block, "leaked by the probe", 20);
        return true;  // and forgotten
    }
    if (name == "leakObject") {
        g_browser.retainobject(object);
        return true;
    }
    if (name == "badFree") {
        // A valid address that memalloc never returned, so the host meets a free it cannot match
        // to a block.
        static char notBrowserMemory[4];
        g_browser.memfree(notBrowserMemory);
        return true;
    }
    if (count != 1)
        return false;
    const NPVariant& arg = args[0];
    if (name == "typeOf") {
        // Shows the type that arrived, which tells whether a script number was passed as Int32 or
        // as Double.
        SetString(result, TypeName(arg.type));
    } else if (name == "echo") {
        Copy(arg, result);
    } else if (name == "byteLength") {
        if (arg.type != NPVariantType_String)
            return false;
        SetInt(result, static_cast<int32_t>(arg.value.stringValue.UTF8Length));
    } else if (name == "bytes") {
        if (arg.type != NPVariantType_String)
            return false;
        std::string hex;
        for (uint32_t i = 0; i < arg.value.stringValue.UTF8Length; ++i) {
            // Two digits and the terminator. The cast to unsigned char below matters where char is
            // signed, as E9 would otherwise be extended to ffffffe9. The two bytes of é come out
            // as c3a9.
            char two[3];
            std::snprintf(two, sizeof two, "%02x",
                          static_cast<unsigned char>(arg.value.stringValue.UTF8Characters[i]));
            hex += two;
        }
        SetString(result, hex);
    } else {
        return false;
    }
    return true;
}

bool InvokeDefault(NPObject*, const NPVariant*, uint32_t count, NPVariant* result) {
    SetString(result, "probe called with " + std::to_string(count));
    return true;
}

// All three names are announced, though reading writeOnly and writing readOnly fail; script can
// thus reach both kinds of refusal.
bool HasProperty(NPObject*, NPIdentifier name) {
    std::string n = NameOf(name);
    return n == "value" || n == "readOnly" || n == "writeOnly";
}

bool GetProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
    std::string n = NameOf(name);
    if (n == "value") {
        Copy(static_cast<ProbeObject*>(object)->value, result);
        return true;
    }
    if (n == "readOnly") {
        SetString(result, "fixed");
        return true;
    }
    return false;
}

bool SetProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
    std::string n = NameOf(name);
    if (n == "writeOnly")
        return true;
    if (n != "value")
        return false;
    auto* probe = static_cast<ProbeObject*>(object);
    // The old value is released before it is overwritten, or its string or reference would be
    // lost. The new one still belongs to the caller, hence the copy.
    g_browser.releasevariantvalue(&probe->value);
    Copy(*value, &probe->value);
    return true;
}

bool RemoveProperty(NPObject*, NPIdentifier) {
    return false;
}
bool Enumerate(NPObject*, NPIdentifier**, uint32_t*) {
    return false;
}
bool Construct(NPObject*, const NPVariant*, uint32_t, NPVariant*) {
    return false;
}

// The entries are matched by position, so their order must follow the fields of NPClass.
NPClass g_class = {NP_CLASS_STRUCT_VERSION,
                   Allocate,
                   Deallocate,
                   Invalidate,
                   HasMethod,
                   Invoke,
                   InvokeDefault,
                   HasProperty,
                   GetProperty,
                   SetProperty,
                   RemoveProperty,
                   Enumerate,
                   Construct};

struct Instance {
    NPObject* object;
};

NPError New(NPMIMEType, NPP npp, uint16_t, int16_t, char**, char**, NPSavedData*) {
    if (npp == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;
    auto* instance = new (std::nothrow) Instance{g_browser.createobject(npp, &g_class)};
    if (instance == nullptr)
        return NPERR_OUT_OF_MEMORY_ERROR;
    npp->pdata = instance;
    return NPERR_NO_ERROR;
}

// Gives up only the instance's own reference; the object lives on while others hold one. Clearing
// pdata makes a repeated call harmless.
NPError Destroy(NPP npp, NPSavedData**) {
    if (npp == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;
    auto* instance = static_cast<Instance*>(npp->pdata);
    if (instance != nullptr) {
        if (instance->object != nullptr)
            g_browser.releaseobject(instance->object);
        delete instance;
        npp->pdata = nullptr;
    }
    return NPERR_NO_ERROR;
}

NPError SetWindow(NPP npp, NPWindow* window) {
    return npp != nullptr && window != nullptr ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
}

int16_t HandleEvent(NPP, void* event) {
    // Paint is handled, everything else is not.
    return static_cast<NPEvent*>(event)->event == NP_WM_PAINT ? 1 : 0;
}

// The object is retained for the caller, who has to release it; the instance's own reference stays
// untouched.
NPError GetValue(NPP npp, NPPVariable variable, void* value) {
    if (npp == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;
    auto* instance = static_cast<Instance*>(npp->pdata);
    if (instance == nullptr || variable != NPPVpluginScriptableNPObject)
        return NPERR_GENERIC_ERROR;
    *static_cast<NPObject**>(value) = g_browser.retainobject(instance->object);
    return NPERR_NO_ERROR;
}

}  // namespace

extern "C" NPAPI_EXPORT NPError NP_CALLBACK NP_GetEntryPoints(NPPluginFuncs* funcs) {
    if (funcs == nullptr)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs->newp = New;
    funcs->destroy = Destroy;
    funcs->setwindow = SetWindow;
    funcs->event = HandleEvent;
    funcs->getvalue = GetValue;
    return NPERR_NO_ERROR;
}

extern "C" NPAPI_EXPORT NPError NP_CALLBACK NP_Initialize(NPNetscapeFuncs* browser) {
    // A smaller table comes from a browser with fewer functions, and copying the full structure
    // would read past its end.
    if (browser == nullptr || browser->size < sizeof(NPNetscapeFuncs)) {
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    // Copied by value, so the browser's table need not outlive this call.
    g_browser = *browser;
    return NPERR_NO_ERROR;
}

extern "C" NPAPI_EXPORT NPError NP_CALLBACK NP_Shutdown(void) {
    return NPERR_NO_ERROR;
}

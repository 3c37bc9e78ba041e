// The Proxy behind every plug-in object in script, and the value conversions. Native functions
// that may raise follow script_error.h.
#include "quillhost/bridge.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quillhost/script_error.h"
#include "quillhost/text.h"

namespace quill::host {

namespace {

// Lets script use plug-in objects as if they were its own. PushObject wraps an NPObject in a Proxy
// over a function that carries an ObjectRef pointer; the traps and call functions read that
// pointer back, turn the key into an identifier, convert values with ToVariant, call the browser's
// function table and push the answer with PushVariant. The Bridge finds itself through the global
// stash, so it must be constructed before any of these run. Once Drop has cleared a ref's object,
// its face stays in script, but calls, writes and most reads on it raise an error.
const char kBridgeKey[] = DUK_HIDDEN_SYMBOL("quillBridge");
const char kRefKey[] = DUK_HIDDEN_SYMBOL("quillRef");
const char kNameKey[] = DUK_HIDDEN_SYMBOL("quillName");
// In the global stash: every script face by its index in refs_, so an object keeps its face.
const char kFacesKey[] = DUK_HIDDEN_SYMBOL("quillFaces");

// The ObjectRef kept on a function (the Proxy's target, or a method) under kRefKey.
ObjectRef* RefOn(duk_context* ctx, duk_idx_t idx) {
    // Property reads on undefined or null raise a script error, so values other than objects are
    // turned away first.
    if (!duk_is_object(ctx, idx))
        return nullptr;
    duk_get_prop_string(ctx, idx, kRefKey);
    auto* ref = static_cast<ObjectRef*>(duk_get_pointer(ctx, -1));  // none when absent
    duk_pop(ctx);
    return ref;
}

// Browsers name array indexes with integer identifiers and everything else with strings.
NPIdentifier IdentifierFor(const std::string& name) {
    // "0" and "42" count as indexes; "", "007" and "-1" stay strings, since a leading zero or a
    // sign would be lost in a number. Ten characters are enough for 2147483647 and keep strtoll
    // well within range.
    bool index = !name.empty() && name.size() <= 10 && (name == "0" || name[0] != '0');
    for (char c : name)
        index = index && c >= '0' && c <= '9';
    if (index) {
        long long value = std::strtoll(name.c_str(), nullptr, 10);
        // Ten digits can still exceed int32: "3000000000" passes the test above but ends up as a
        // string identifier.
        if (value <= 0x7FFFFFFF)
            return browser::IntIdentifier(static_cast<int32_t>(value));
    }
    return browser::StringIdentifier(name.c_str());
}

// A value that is not a string reads as null with length 0 and gives an empty name.
std::string KeyName(duk_context* ctx, duk_idx_t idx) {
    duk_size_t len = 0;
    const char* key = duk_get_lstring(ctx, idx, &len);
    return EngineToUtf8(std::string_view(key != nullptr ? key : "", len));
}

// Null for a face that PushVariant made, because it knows no instance to give it.
NPP NppOf(const ObjectRef* ref) {
    return ref->instance != nullptr ? ref->instance->npp() : nullptr;
}

// The message for a hook that answered false: the plug-in's own (NPN_SetException) if it gave
// one during the call, else ours.
void Refused(size_t exceptionsBefore, const std::string& what, Message* m) {
    const auto& exceptions = browser::Recorded().exceptions;
    // Compares lengths because the recorder keeps messages from earlier calls. The caller must
    // therefore take exceptionsBefore right before the hook runs; otherwise an older message could
    // be reported as the reason.
    if (exceptions.size() > exceptionsBefore) {
        std::snprintf(m->text, sizeof m->text, "%s", exceptions.back().c_str());
    } else {
        std::snprintf(m->text, sizeof m->text, "%s failed on the plug-in object", what.c_str());
    }
}

void Gone(const std::string& what, Message* m) {
    std::snprintf(m->text, sizeof m->text, "%s: the plug-in object's instance is destroyed",
                  what.c_str());
}

// Converts the call's arguments from stack index first on; false with *m set.
bool Arguments(duk_context* ctx, Bridge& bridge, duk_idx_t first,
               std::vector<browser::Variant>* variants, std::vector<NPVariant>* args, Message* m) {
    duk_idx_t top = duk_get_top(ctx);
    for (duk_idx_t i = first; i < top; ++i) {
        browser::Variant v;
        const char* why = nullptr;
        if (!bridge.ToVariant(i, &v, &why)) {
            // Counts from one for the reader: with first at 0, a failure at stack index 1 is
            // reported as argument 2.
            std::snprintf(m->text, sizeof m->text, "argument %d: %s",
                          static_cast<int>(i - first + 1), why);
            return false;
        }
        variants->push_back(std::move(v));
    }
    // These are plain copies that share strings and objects with variants, so variants must stay
    // alive until the plug-in call has returned.
    for (const auto& v : *variants)
        args->push_back(v.get());
    return true;
}

// Converts the script's arguments, calls the object through call(args, count, result) and pushes
// what it answered; false with *m set when an argument does not convert or the object refuses.
template <typename Call>
bool CallWithArguments(duk_context* ctx, Bridge& bridge, const std::string& what, Message* m,
                       Call call) {
    std::vector<browser::Variant> variants;
    std::vector<NPVariant> args;
    if (!Arguments(ctx, bridge, 0, &variants, &args, m))
        return false;
    browser::Variant result;
    size_t before = browser::Recorded().exceptions.size();
    if (!call(args.data(), static_cast<uint32_t>(args.size()), result.out())) {
        Refused(before, what, m);
        return false;
    }
    bridge.PushVariant(result.get());
    return true;
}

// ---- the method function handed out for obj.name --------------------------------------------

bool CallMethod(duk_context* ctx, Message* m) {
    Bridge& bridge = Bridge::Of(ctx);
    duk_push_current_function(ctx);
    ObjectRef* ref = RefOn(ctx, -1);
    duk_get_prop_string(ctx, -1, kNameKey);
    std::string name = KeyName(ctx, -1);
    duk_pop_2(ctx);
    if (ref == nullptr || ref->object == nullptr) {
        Gone("calling " + name, m);
        return false;
    }
    return CallWithArguments(ctx, bridge, "calling " + name, m,
                             [&](const NPVariant* args, uint32_t count, NPVariant* result) {
                                 return bridge.table().invoke(NppOf(ref), ref->object,
                                                              IdentifierFor(name), args, count,
                                                              result);
                             });
}

// ---- the Proxy's target: calling or constructing the object itself ---------------------------

bool CallSelf(duk_context* ctx, Message* m) {
    Bridge& bridge = Bridge::Of(ctx);
    bool construct = duk_is_constructor_call(ctx) != 0;
    duk_push_current_function(ctx);
    ObjectRef* ref = RefOn(ctx, -1);
    duk_pop(ctx);
    const char* what = construct ? "constructing" : "calling";
    if (ref == nullptr || ref->object == nullptr) {
        Gone(what, m);
        return false;
    }
    return CallWithArguments(
        ctx, bridge, what, m, [&](const NPVariant* args, uint32_t count, NPVariant* result) {
            return construct
                       ? bridge.table().construct(NppOf(ref), ref->object, args, count, result)
                       : bridge.table().invokeDefault(NppOf(ref), ref->object, args, count, result);
        });
}

duk_ret_t TargetToString(duk_context* ctx) {
    duk_push_string(ctx, "[object Plugin]");
    return 1;
}

// Duktape passes the dying target at index 0. If DropAll got there first, the ref is already empty
// and Drop does nothing.
duk_ret_t TargetFinalizer(duk_context* ctx) {
    ObjectRef* ref = RefOn(ctx, 0);
    if (ref != nullptr)
        Bridge::Of(ctx).Drop(ref);
    return 0;
}

// ---- traps: (target, key[, value], receiver) -------------------------------------------------

// Pushes target[key] as the object's own script side answers it (toString and the like).
void FromTarget(duk_context* ctx) {
    // Looks up a copy of the key, because duk_get_prop replaces the key it is given with the
    // value.
    duk_dup(ctx, 1);
    duk_get_prop(ctx, 0);
}

bool GetTrap(duk_context* ctx, Message* m) {
    Bridge& bridge = Bridge::Of(ctx);
    ObjectRef* ref = RefOn(ctx, 0);
    // Both tests are needed: Duktape's C functions count a Symbol as a string. Such keys have no
    // identifier, so the target answers them.
    if (duk_is_symbol(ctx, 1) || !duk_is_string(ctx, 1)) {
        FromTarget(ctx);
        return true;
    }
    std::string name = KeyName(ctx, 1);
    // After the instance is gone, names the target has, such as toString, still answer, so the
    // object can be printed; other names raise an error.
    if (ref == nullptr || ref->object == nullptr) {
        duk_dup(ctx, 1);
        if (duk_has_prop(ctx, 0)) {
            FromTarget(ctx);
            return true;
        }
        Gone("reading " + name, m);
        return false;
    }
    NPIdentifier id = IdentifierFor(name);
    NPP npp = NppOf(ref);
    const NPNetscapeFuncs& t = bridge.table();
    // Properties are asked for before methods, so a name that is both reads as the property's
    // value.
    if (t.hasproperty(npp, ref->object, id)) {
        browser::Variant result;
        size_t before = browser::Recorded().exceptions.size();
        if (!t.getproperty(npp, ref->object, id, result.out())) {
            Refused(before, "reading " + name, m);
            return false;
        }
        bridge.PushVariant(result.get());
        return true;
    }
    // Each read makes a new function holding the ref and the name for CallMethod. So obj.f ===
    // obj.f is false when f is a method.
    if (t.hasmethod(npp, ref->object, id)) {
        duk_push_c_function(ctx, Native<CallMethod, 1>, DUK_VARARGS);
        duk_push_pointer(ctx, ref);
        duk_put_prop_string(ctx, -2, kRefKey);
        duk_dup(ctx, 1);
        duk_put_prop_string(ctx, -2, kNameKey);
        return true;
    }
    // The plug-in knows no such name: the target's own members show through, and anything else is
    // undefined.
    FromTarget(ctx);
    return true;
}

bool SetTrap(duk_context* ctx, Message* m) {
    Bridge& bridge = Bridge::Of(ctx);
    ObjectRef* ref = RefOn(ctx, 0);
    if (duk_is_symbol(ctx, 1) || !duk_is_string(ctx, 1)) {
        duk_dup(ctx, 1);
        duk_dup(ctx, 2);
        duk_put_prop(ctx, 0);
        // A set trap has to answer true, or strict mode code gets a TypeError for the assignment.
        duk_push_true(ctx);
        return true;
    }
    std::string name = KeyName(ctx, 1);
    if (ref == nullptr || ref->object == nullptr) {
        Gone("writing " + name, m);
        return false;
    }
    browser::Variant value;
    const char* why = nullptr;
    // Index 2 is the new value, after the target and the key. It is converted before the plug-in
    // is called, so a value that cannot be passed leaves the property as it was.
    if (!bridge.ToVariant(2, &value, &why)) {
        std::snprintf(m->text, sizeof m->text, "writing %s: %s", name.c_str(), why);
        return false;
    }
    size_t before = browser::Recorded().exceptions.size();
    if (!bridge.table().setproperty(NppOf(ref), ref->object, IdentifierFor(name), &value.get())) {
        Refused(before, "writing " + name, m);
        return false;
    }
    duk_push_true(ctx);
    return true;
}

// Never reports a Message, so it is registered without the Native wrapper. String keys on a
// destroyed object answer false instead of raising an error.
duk_ret_t TrapHas(duk_context* ctx) {
    Bridge& bridge = Bridge::Of(ctx);
    ObjectRef* ref = RefOn(ctx, 0);
    bool has = false;
    if (duk_is_symbol(ctx, 1) || !duk_is_string(ctx, 1)) {
        duk_dup(ctx, 1);
        has = duk_has_prop(ctx, 0) != 0;
    } else if (ref != nullptr && ref->object != nullptr) {
        NPIdentifier id = IdentifierFor(KeyName(ctx, 1));
        const NPNetscapeFuncs& t = bridge.table();
        has =
            t.hasproperty(NppOf(ref), ref->object, id) || t.hasmethod(NppOf(ref), ref->object, id);
    }
    duk_push_boolean(ctx, has);
    return 1;
}

// Answers false for Symbols and destroyed objects; for other names the plug-in's hook decides.
duk_ret_t TrapDelete(duk_context* ctx) {
    Bridge& bridge = Bridge::Of(ctx);
    ObjectRef* ref = RefOn(ctx, 0);
    bool removed = false;
    if (!duk_is_symbol(ctx, 1) && duk_is_string(ctx, 1) && ref != nullptr &&
        ref->object != nullptr) {
        removed =
            bridge.table().removeproperty(NppOf(ref), ref->object, IdentifierFor(KeyName(ctx, 1)));
    }
    duk_push_boolean(ctx, removed);
    return 1;
}

// A script object handed to the plug-in: opaque, it answers no names.
bool NoName(NPObject*, NPIdentifier) {
    return false;
}
bool NoInvoke(NPObject*, NPIdentifier, const NPVariant*, uint32_t, NPVariant*) {
    return false;
}
bool NoCall(NPObject*, const NPVariant*, uint32_t, NPVariant*) {
    return false;
}
bool NoGet(NPObject*, NPIdentifier, NPVariant*) {
    return false;
}
bool NoSet(NPObject*, NPIdentifier, const NPVariant*) {
    return false;
}
bool NoEnumerate(NPObject*, NPIdentifier**, uint32_t*) {
    return false;
}
// Matches the malloc in NPN_CreateObject, which is used because the class below has no allocate
// hook.
void FreeScriptObject(NPObject* object) {
    std::free(object);
}
void NoInvalidate(NPObject*) {}

// Filled by position in the order of NPClass. NoName stands in three places, for hasMethod,
// hasProperty and removeProperty, and NoCall in two, for invokeDefault and construct, as their
// signatures agree.
NPClass g_scriptObjectClass = {NP_CLASS_STRUCT_VERSION,
                               nullptr,
                               FreeScriptObject,
                               NoInvalidate,
                               NoName,
                               NoInvoke,
                               NoCall,
                               NoName,
                               NoGet,
                               NoSet,
                               NoName,
                               NoEnumerate,
                               NoCall};

}  // namespace

Bridge::Bridge(duk_context* ctx, browser::Browser& browser)
    : ctx_(ctx), browser_(browser), table_(browser::BrowserFuncs()) {
    // Stores the address of this object, so the Bridge has to stay where it is while the context
    // can still call into it.
    duk_push_global_stash(ctx);
    duk_push_pointer(ctx, this);
    duk_put_prop_string(ctx, -2, kBridgeKey);
    duk_push_array(ctx);
    duk_put_prop_string(ctx, -2, kFacesKey);
    duk_pop(ctx);
}

// Does not test for a missing entry: the constructor must have run for this context first.
Bridge& Bridge::Of(duk_context* ctx) {
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kBridgeKey);
    auto* bridge = static_cast<Bridge*>(duk_get_pointer(ctx, -1));
    duk_pop_2(ctx);
    return *bridge;
}

// Takes over one reference to object from the caller and leaves its face on top of the stack. A
// new face keeps that reference until Drop. For an object already known, the instance argument is
// ignored and the face keeps its first one.
ObjectRef* Bridge::PushObject(NPObject* object, browser::Instance* instance) {
    // One script face per object, as in a browser: the same object is the same script value.
    for (size_t i = 0; i < refs_.size(); ++i) {
        ObjectRef* ref = refs_[i].get();
        if (ref->object != object)
            continue;
        browser::ReleaseObject(object);  // the face holds one already
        duk_push_global_stash(ctx_);
        duk_get_prop_string(ctx_, -1, kFacesKey);
        duk_get_prop_index(ctx_, -1, static_cast<duk_uarridx_t>(i));
        // The stack holds stash, faces, face; removing the second from the top twice leaves just
        // the face.
        duk_remove(ctx_, -2);
        duk_remove(ctx_, -2);
        return ref;
    }
    refs_.push_back(std::make_unique<ObjectRef>());
    ObjectRef* ref = refs_.back().get();
    ref->object = object;
    ref->instance = instance;

    // The target is a function because a Proxy can be called or constructed only if its target
    // can.
    duk_push_c_function(ctx_, Native<CallSelf, 1>, DUK_VARARGS);
    duk_push_pointer(ctx_, ref);
    duk_put_prop_string(ctx_, -2, kRefKey);
    duk_push_c_function(ctx_, TargetToString, 0);
    duk_put_prop_string(ctx_, -2, "toString");
    duk_push_c_function(ctx_, TargetFinalizer, 1);
    duk_set_finalizer(ctx_, -2);

    duk_push_object(ctx_);
    duk_push_c_function(ctx_, Native<GetTrap, 1>, 3);
    duk_put_prop_string(ctx_, -2, "get");
    duk_push_c_function(ctx_, Native<SetTrap, 1>, 4);
    duk_put_prop_string(ctx_, -2, "set");
    duk_push_c_function(ctx_, TrapHas, 2);
    duk_put_prop_string(ctx_, -2, "has");
    duk_push_c_function(ctx_, TrapDelete, 2);
    duk_put_prop_string(ctx_, -2, "deleteProperty");
    // Replaces the target and the handler on the stack with the Proxy, so the target must be
    // complete by now.
    duk_push_proxy(ctx_, 0);

    duk_push_global_stash(ctx_);
    duk_get_prop_string(ctx_, -1, kFacesKey);
    // Above the Proxy now lie the stash and the array, which puts it at -3.
    duk_dup(ctx_, -3);
    // Uses the same index as in refs_, which the search at the top relies on. The array also keeps
    // the face reachable after script lets go of it.
    duk_put_prop_index(ctx_, -2, static_cast<duk_uarridx_t>(refs_.size() - 1));
    duk_pop_2(ctx_);
    return ref;
}

ObjectRef* Bridge::RefAt(duk_idx_t idx) {
    // Hidden keys pass a Proxy by and reach its target.
    return RefOn(ctx_, idx);
}

void Bridge::Drop(ObjectRef* ref) {
    if (ref->object == nullptr)
        return;
    NPObject* object = ref->object;
    // Cleared before the release, because that may run the plug-in's deallocate hook. Anything
    // that comes back to this ref in the meantime finds it empty, and a second Drop releases
    // nothing.
    ref->object = nullptr;
    browser::ReleaseObject(object);
}

// Empties the refs but keeps them in refs_, since functions in script still hold their addresses
// and test object through them.
void Bridge::DropAll() {
    for (auto& ref : refs_)
        Drop(ref.get());
}

bool Bridge::ToVariant(duk_idx_t idx, browser::Variant* out, const char** why) {
    switch (duk_get_type(ctx_, idx)) {
        case DUK_TYPE_UNDEFINED:
        case DUK_TYPE_NONE:
            *out = browser::Variant::Void();
            return true;
        case DUK_TYPE_NULL:
            *out = browser::Variant::Null();
            return true;
        case DUK_TYPE_BOOLEAN:
            *out = browser::Variant::Bool(duk_get_boolean(ctx_, idx) != 0);
            return true;
        case DUK_TYPE_NUMBER: {
            // An integer in the int32 range goes as Int32 (not -0, which only a double holds).
            double d = duk_get_number(ctx_, idx);
            bool int32 = d >= -2147483648.0 && d <= 2147483647.0 && std::floor(d) == d &&
                         !(d == 0 && std::signbit(d));
            *out = int32 ? browser::Variant::Int32(static_cast<int32_t>(d))
                         : browser::Variant::Double(d);
            return true;
        }
        case DUK_TYPE_STRING: {
            if (duk_is_symbol(ctx_, idx)) {
                *why = "a Symbol cannot be passed to the plug-in";
                return false;
            }
            duk_size_t len = 0;
            const char* s = duk_get_lstring(ctx_, idx, &len);
            // A text the same in both forms (most are, up to SignData's 600 KB) goes as it is.
            const std::string_view engine(s, len);
            *out = IsSharedText(engine) ? browser::Variant::String(engine)
                                        : browser::Variant::String(EngineToUtf8(engine));
            if (out->type() != NPVariantType_String) {
                *why = "out of browser memory";
                return false;
            }
            return true;
        }
        default: {
            ObjectRef* ref = RefOn(ctx_, idx);
            if (ref != nullptr) {
                if (ref->object == nullptr) {
                    *why = "the plug-in object's instance is destroyed";
                    return false;
                }
                *out = browser::Variant::Object(ref->object);
                return true;
            }
            // Any other script object reaches the plug-in as an object of the page that
            // answers no names; the call's reference is the only one.
            NPObject* object = table_.createobject(nullptr, &g_scriptObjectClass);
            if (object == nullptr) {
                *why = "out of browser memory";
                return false;
            }
            *out = browser::Variant::Object(object);
            browser::ReleaseObject(object);
            return true;
        }
    }
}

void Bridge::PushVariant(const NPVariant& v) {
    switch (v.type) {
        case NPVariantType_Null:
            duk_push_null(ctx_);
            break;
        case NPVariantType_Bool:
            duk_push_boolean(ctx_, v.value.boolValue);
            break;
        case NPVariantType_Int32:
            duk_push_int(ctx_, v.value.intValue);
            break;
        case NPVariantType_Double:
            duk_push_number(ctx_, v.value.doubleValue);
            break;
        case NPVariantType_String: {
            const NPString& s = v.value.stringValue;
            const std::string_view utf8(s.UTF8Characters != nullptr ? s.UTF8Characters : "",
                                        s.UTF8Characters != nullptr ? s.UTF8Length : 0);
            if (IsSharedText(utf8)) {
                duk_push_lstring(ctx_, utf8.data(), utf8.size());
            } else {
                const std::string engine = Utf8ToEngine(utf8);
                duk_push_lstring(ctx_, engine.data(), engine.size());
            }
            break;
        }
        case NPVariantType_Object:
            if (v.value.objectValue == nullptr) {
                duk_push_null(ctx_);
            } else {
                PushObject(browser::RetainObject(v.value.objectValue), nullptr);
            }
            break;
        case NPVariantType_Void:
        default:
            duk_push_undefined(ctx_);
            break;
    }
}

}  // namespace quill::host

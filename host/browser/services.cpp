// The browser services behind the function table. The ones a scripting plug-in relies on work for
// real; the rest answer as a browser that does not offer them (an error, none or false).
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser.h"
#include "browser/services.h"

namespace quill::browser {

namespace {

// Answers the calls a plug-in makes through the function table that BrowserFuncs fills. Each table
// function first notes the call in the recorder; the working ones then act on one shared State of
// interned identifiers, live objects, live memory blocks and queued calls. Identifiers, objects
// and blocks are looked up there by address before they are read or freed, so an unknown one is
// refused rather than dereferenced. The functions after the unnamed namespace give the browser
// side the same work without noting a call, and RunPendingCalls later runs what
// NPN_PluginThreadAsyncCall queued.
struct Identifier {
    bool isString;
    std::string name;
    int32_t value;
};

// Process-wide and never freed: a module may keep identifiers (and call in) for as long as it is
// loaded, even across Browser objects.
struct State {
    std::map<std::string, std::unique_ptr<Identifier>> strings;
    std::map<int32_t, std::unique_ptr<Identifier>> ints;
    // The addresses of the entries owned by the two maps above, so AsIdentifier can test a pointer
    // without reading through it.
    std::set<const Identifier*> identifiers;
    // Objects made by NPN_CreateObject whose count has not yet reached zero; ReleaseObject takes
    // them out.
    std::set<NPObject*> objects;
    // Size by address, as requested by the caller rather than as allocated.
    std::map<void*, size_t> blocks;
    // Sum of the sizes in blocks; MemAlloc and MemFree change both together.
    size_t bytes = 0;
    size_t badFrees = 0;
    // Counts retains of unknown objects as well as releases.
    size_t badReleases = 0;
    std::vector<std::pair<void (*)(void*), void*>> pending;
    Recorder recorder;
};

State& S() {
    static State* state = new State;
    return *state;
}

// Runs ahead of the argument checks in the table functions, so refused calls are counted too.
void Note(const char* service) {
    ++S().recorder.calls[service];
}

Instance* InstanceOf(NPP npp) {
    return npp != nullptr ? static_cast<Instance*>(npp->ndata) : nullptr;
}

// Gives null for a pointer that was never handed out as an identifier; the lookup compares
// addresses only, so such a pointer is not followed.
const Identifier* AsIdentifier(NPIdentifier id) {
    auto* ident = static_cast<const Identifier*>(id);
    return S().identifiers.count(ident) != 0 ? ident : nullptr;
}

// Goes by address alone, so it may be asked about an object that has already been freed.
bool IsAlive(NPObject* object) {
    return object != nullptr && S().objects.count(object) != 0;
}

// Unsupported services.
NPError NPN_GetURL(NPP, const char*, const char*) {
    Note("NPN_GetURL");
    return NPERR_GENERIC_ERROR;
}
NPError NPN_PostURL(NPP, const char*, const char*, uint32_t, const char*, NPBool) {
    Note("NPN_PostURL");
    return NPERR_GENERIC_ERROR;
}
NPError NPN_RequestRead(NPStream*, NPByteRange*) {
    Note("NPN_RequestRead");
    return NPERR_GENERIC_ERROR;
}
NPError NPN_NewStream(NPP, NPMIMEType, const char*, NPStream** stream) {
    Note("NPN_NewStream");
    if (stream != nullptr)
        *stream = nullptr;
    return NPERR_GENERIC_ERROR;
}
int32_t NPN_Write(NPP, NPStream*, int32_t, void*) {
    Note("NPN_Write");
    return -1;
}
NPError NPN_DestroyStream(NPP, NPStream*, NPReason) {
    Note("NPN_DestroyStream");
    return NPERR_GENERIC_ERROR;
}
void NPN_Status(NPP, const char*) {
    Note("NPN_Status");
}
const char* NPN_UserAgent(NPP) {
    Note("NPN_UserAgent");
    return "Mozilla/5.0 (quillhost) NPAPI/0.27";
}
uint32_t NPN_MemFlush(uint32_t) {
    Note("NPN_MemFlush");
    return 0;
}
void NPN_ReloadPlugins(NPBool) {
    Note("NPN_ReloadPlugins");
}
void* NPN_GetJavaEnv() {
    Note("NPN_GetJavaEnv");
    return nullptr;
}
void* NPN_GetJavaPeer(NPP) {
    Note("NPN_GetJavaPeer");
    return nullptr;
}
NPError NPN_GetURLNotify(NPP, const char*, const char*, void*) {
    Note("NPN_GetURLNotify");
    return NPERR_GENERIC_ERROR;
}
NPError NPN_PostURLNotify(NPP, const char*, const char*, uint32_t, const char*, NPBool, void*) {
    Note("NPN_PostURLNotify");
    return NPERR_GENERIC_ERROR;
}

// The supported variables are all booleans, written as an NPBool, so value has to point at one. A
// refused variable leaves *value untouched.
NPError NPN_GetValue(NPP, NPNVariable variable, void* value) {
    Note("NPN_GetValue");
    if (value == nullptr)
        return NPERR_INVALID_PARAM;
    switch (variable) {
        case NPNVjavascriptEnabledBool:
        case NPNVSupportsWindowless:
            *static_cast<NPBool*>(value) = 1;
            return NPERR_NO_ERROR;
        case NPNVasdEnabledBool:
        case NPNVisOfflineBool:
        case NPNVprivateModeBool:
            *static_cast<NPBool*>(value) = 0;
            return NPERR_NO_ERROR;
        default:
            // No DOM behind this browser: no window or element objects, no toolkit.
            return NPERR_GENERIC_ERROR;
    }
}

NPError NPN_SetValue(NPP npp, NPPVariable variable, void* value) {
    Note("NPN_SetValue");
    // Recorded ahead of the switch, so variables that are refused and calls without an instance
    // show up as well.
    S().recorder.setValues.push_back(SetValueCall{npp, variable, value});
    Instance* instance = InstanceOf(npp);
    switch (variable) {
        // A null value means the plug-in wants no window of its own, which turns windowless on; a
        // non-null one turns it off.
        case NPPVpluginWindowBool:
            // The value is the boolean itself, carried in the pointer.
            if (instance != nullptr)
                SetWindowless(instance, value == nullptr);
            return instance != nullptr ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
        // Accepted with no effect beyond the record above.
        case NPPVpluginTransparentBool:
        case NPPVpluginKeepLibraryInMemory:
            return instance != nullptr ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
        default:
            return NPERR_GENERIC_ERROR;
    }
}

void NPN_InvalidateRect(NPP, NPRect*) {
    Note("NPN_InvalidateRect");
}
void NPN_InvalidateRegion(NPP, NPRegion) {
    Note("NPN_InvalidateRegion");
}
void NPN_ForceRedraw(NPP) {
    Note("NPN_ForceRedraw");
}

// The same text gives the same pointer for the life of the process, which lets a plug-in compare
// identifiers by address and keep them without releasing them.
NPIdentifier InternString(const char* name) {
    auto& strings = S().strings;
    auto it = strings.find(name);
    if (it == strings.end()) {
        auto ident = std::make_unique<Identifier>(Identifier{true, name, 0});
        // Must come before the move below, which leaves ident empty. The Identifier itself stays
        // at the same address when the map takes it over.
        S().identifiers.insert(ident.get());
        it = strings.emplace(name, std::move(ident)).first;
    }
    return it->second.get();
}

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
    Note("NPN_GetStringIdentifier");
    return name != nullptr ? InternString(name) : nullptr;
}

// Fills one slot per name; a null name gives a null identifier without stopping the rest, and a
// count of zero or less writes nothing.
void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* identifiers) {
    Note("NPN_GetStringIdentifiers");
    if (names == nullptr || identifiers == nullptr)
        return;
    for (int32_t i = 0; i < count; ++i) {
        identifiers[i] = names[i] != nullptr ? InternString(names[i]) : nullptr;
    }
}

// Integers have a map of their own, so 7 and the string "7" are two different identifiers. Callers
// must settle which kind a name is before asking.
NPIdentifier InternInt(int32_t value) {
    auto& ints = S().ints;
    auto it = ints.find(value);
    if (it == ints.end()) {
        auto ident = std::make_unique<Identifier>(Identifier{false, std::string(), value});
        S().identifiers.insert(ident.get());
        it = ints.emplace(value, std::move(ident)).first;
    }
    return it->second.get();
}

NPIdentifier NPN_GetIntIdentifier(int32_t value) {
    Note("NPN_GetIntIdentifier");
    return InternInt(value);
}

// False means an integer identifier or an unknown pointer; the two are not told apart.
bool NPN_IdentifierIsString(NPIdentifier id) {
    Note("NPN_IdentifierIsString");
    const Identifier* ident = AsIdentifier(id);
    return ident != nullptr && ident->isString;
}

// The copy comes from MemAlloc and belongs to the caller, who gives it back through NPN_MemFree.
// It includes the terminator, so "abc" takes 4 bytes. Integer and unknown identifiers give null.
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier id) {
    Note("NPN_UTF8FromIdentifier");
    const Identifier* ident = AsIdentifier(id);
    if (ident == nullptr || !ident->isString)
        return nullptr;
    auto* copy = static_cast<NPUTF8*>(MemAlloc(static_cast<uint32_t>(ident->name.size() + 1)));
    if (copy != nullptr)
        std::memcpy(copy, ident->name.c_str(), ident->name.size() + 1);
    return copy;
}

// 0 is also the answer for a string or unknown identifier, so it does not prove that the
// identifier stands for 0.
int32_t NPN_IntFromIdentifier(NPIdentifier id) {
    Note("NPN_IntFromIdentifier");
    const Identifier* ident = AsIdentifier(id);
    return ident != nullptr && !ident->isString ? ident->value : 0;
}

NPObject* NPN_CreateObject(NPP npp, NPClass* aClass) {
    Note("NPN_CreateObject");
    if (aClass == nullptr)
        return nullptr;
    // The choice here has a mirror in ReleaseObject: malloc pairs with the free() used there when
    // the class has no deallocate hook.
    NPObject* object = aClass->allocate != nullptr
                           ? aClass->allocate(npp, aClass)
                           : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
    if (object == nullptr)
        return nullptr;
    // Written after the allocate hook, over whatever it stored in these fields. The count of 1 is
    // the caller's reference.
    object->_class = aClass;
    object->referenceCount = 1;
    // From here on IsAlive accepts the object; without this entry the scripting calls would answer
    // false and a release would count as bad.
    S().objects.insert(object);
    return object;
}

NPObject* NPN_RetainObject(NPObject* object) {
    Note("NPN_RetainObject");
    return RetainObject(object);
}

void NPN_ReleaseObject(NPObject* object) {
    Note("NPN_ReleaseObject");
    ReleaseObject(object);
}

// The scripting calls reach the object's class hooks; a missing hook answers false.
bool NPN_Invoke(NPP, NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
                NPVariant* result) {
    Note("NPN_Invoke");
    // Set before the checks, so that a refused call still leaves a result the caller can read and
    // release.
    if (result != nullptr)
        *result = Variant::Void().get();
    // The order matters: IsAlive has to pass before _class is read, since a dead object's memory
    // may be gone.
    if (!IsAlive(object) || object->_class->invoke == nullptr || result == nullptr)
        return false;
    return object->_class->invoke(object, name, args, count, result);
}

bool NPN_InvokeDefault(NPP, NPObject* object, const NPVariant* args, uint32_t count,
                       NPVariant* result) {
    Note("NPN_InvokeDefault");
    if (result != nullptr)
        *result = Variant::Void().get();
    if (!IsAlive(object) || object->_class->invokeDefault == nullptr || result == nullptr) {
        return false;
    }
    return object->_class->invokeDefault(object, args, count, result);
}

bool NPN_Evaluate(NPP, NPObject*, NPString*, NPVariant* result) {
    Note("NPN_Evaluate");
    if (result != nullptr)
        *result = Variant::Void().get();
    return false;
}

bool NPN_GetProperty(NPP, NPObject* object, NPIdentifier name, NPVariant* result) {
    Note("NPN_GetProperty");
    if (result != nullptr)
        *result = Variant::Void().get();
    if (!IsAlive(object) || object->_class->getProperty == nullptr || result == nullptr) {
        return false;
    }
    return object->_class->getProperty(object, name, result);
}

bool NPN_SetProperty(NPP, NPObject* object, NPIdentifier name, const NPVariant* value) {
    Note("NPN_SetProperty");
    if (!IsAlive(object) || object->_class->setProperty == nullptr || value == nullptr) {
        return false;
    }
    return object->_class->setProperty(object, name, value);
}

bool NPN_RemoveProperty(NPP, NPObject* object, NPIdentifier name) {
    Note("NPN_RemoveProperty");
    if (!IsAlive(object) || object->_class->removeProperty == nullptr)
        return false;
    return object->_class->removeProperty(object, name);
}

bool NPN_HasProperty(NPP, NPObject* object, NPIdentifier name) {
    Note("NPN_HasProperty");
    if (!IsAlive(object) || object->_class->hasProperty == nullptr)
        return false;
    return object->_class->hasProperty(object, name);
}

bool NPN_HasMethod(NPP, NPObject* object, NPIdentifier name) {
    Note("NPN_HasMethod");
    if (!IsAlive(object) || object->_class->hasMethod == nullptr)
        return false;
    return object->_class->hasMethod(object, name);
}

void NPN_ReleaseVariantValue(NPVariant* variant) {
    Note("NPN_ReleaseVariantValue");
    ReleaseVariantValue(variant);
}

// Only stores the text. The script bridge compares the length of this list before and after a call
// to see whether the plug-in explained a failure.
void NPN_SetException(NPObject*, const NPUTF8* message) {
    Note("NPN_SetException");
    S().recorder.exceptions.push_back(message != nullptr ? message : "");
}

void NPN_PushPopupsEnabledState(NPP, NPBool) {
    Note("NPN_PushPopupsEnabledState");
}
void NPN_PopPopupsEnabledState(NPP) {
    Note("NPN_PopPopupsEnabledState");
}

// Enumerate and construct came with class structure version 2.
bool NPN_Enumerate(NPP, NPObject* object, NPIdentifier** identifiers, uint32_t* count) {
    Note("NPN_Enumerate");
    // structVersion is tested before enumerate is read, because a class built for version 1 ends
    // before that field.
    if (!IsAlive(object) || object->_class->structVersion < 2 ||
        object->_class->enumerate == nullptr) {
        return false;
    }
    return object->_class->enumerate(object, identifiers, count);
}

// Nothing runs here: the function and its data wait until RunPendingCalls, in the order they were
// queued. A null function is noted but not queued.
void NPN_PluginThreadAsyncCall(NPP, void (*func)(void*), void* userData) {
    Note("NPN_PluginThreadAsyncCall");
    if (func != nullptr)
        S().pending.emplace_back(func, userData);
}

bool NPN_Construct(NPP, NPObject* object, const NPVariant* args, uint32_t count,
                   NPVariant* result) {
    Note("NPN_Construct");
    if (result != nullptr)
        *result = Variant::Void().get();
    // The same version test as in NPN_Enumerate, as construct also lies past the end of a version
    // 1 class.
    if (!IsAlive(object) || object->_class->structVersion < 2 ||
        object->_class->construct == nullptr || result == nullptr) {
        return false;
    }
    return object->_class->construct(object, args, count, result);
}

NPError NPN_GetValueForURL(NPP, NPNURLVariable, const char*, char** value, uint32_t* len) {
    Note("NPN_GetValueForURL");
    if (value != nullptr)
        *value = nullptr;
    if (len != nullptr)
        *len = 0;
    return NPERR_GENERIC_ERROR;
}

NPError NPN_SetValueForURL(NPP, NPNURLVariable, const char*, const char*, uint32_t) {
    Note("NPN_SetValueForURL");
    return NPERR_GENERIC_ERROR;
}

// Clears each out value it is given, so a caller that overlooks the error finds null and 0 instead
// of leftovers.
NPError NPN_GetAuthenticationInfo(NPP, const char*, const char*, int32_t, const char*, const char*,
                                  char** username, uint32_t* ulen, char** password,
                                  uint32_t* plen) {
    Note("NPN_GetAuthenticationInfo");
    if (username != nullptr)
        *username = nullptr;
    if (password != nullptr)
        *password = nullptr;
    if (ulen != nullptr)
        *ulen = 0;
    if (plen != nullptr)
        *plen = 0;
    return NPERR_GENERIC_ERROR;
}

void* NPN_MemAlloc(uint32_t size) {
    Note("NPN_MemAlloc");
    return MemAlloc(size);
}

void NPN_MemFree(void* block) {
    Note("NPN_MemFree");
    MemFree(block);
}

}  // namespace

// A copy of the figures at this moment; later calls do not change it. liveBytes adds up requested
// sizes, so a block of zero bytes raises liveBlocks but not liveBytes.
Accounts CurrentAccounts() {
    Accounts a;
    a.liveObjects = S().objects.size();
    a.liveBlocks = S().blocks.size();
    a.liveBytes = S().bytes;
    a.badFrees = S().badFrees;
    a.badReleases = S().badReleases;
    return a;
}

// Reads the class and count from the objects themselves, which works because ReleaseObject takes
// an object out of the set before its memory goes. The order is by address, not by creation.
std::vector<LiveObject> LiveObjects() {
    std::vector<LiveObject> live;
    for (NPObject* object : S().objects) {
        live.push_back(LiveObject{object, object->_class, object->referenceCount});
    }
    return live;
}

std::vector<LiveBlock> LiveBlocks() {
    std::vector<LiveBlock> live;
    for (const auto& block : S().blocks)
        live.push_back(LiveBlock{block.first, block.second});
    return live;
}

// Hands out the live recorder, not a copy, so calls made afterwards show through the same
// reference.
Recorder& Recorded() {
    return S().recorder;
}

NPNetscapeFuncs BrowserFuncs() {
    NPNetscapeFuncs f;
    // Leaves null in any member not assigned below, so a plug-in can test for a service before
    // calling it.
    std::memset(&f, 0, sizeof f);
    f.size = sizeof(NPNetscapeFuncs);
    // Major version in the high byte, minor in the low one: 0 and 27 would give 27, 1 and 2 would
    // give 258.
    f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    f.geturl = NPN_GetURL;
    f.posturl = NPN_PostURL;
    f.requestread = NPN_RequestRead;
    f.newstream = NPN_NewStream;
    f.write = NPN_Write;
    f.destroystream = NPN_DestroyStream;
    f.status = NPN_Status;
    f.uagent = NPN_UserAgent;
    f.memalloc = NPN_MemAlloc;
    f.memfree = NPN_MemFree;
    f.memflush = NPN_MemFlush;
    f.reloadplugins = NPN_ReloadPlugins;
    f.getJavaEnv = NPN_GetJavaEnv;
    f.getJavaPeer = NPN_GetJavaPeer;
    f.geturlnotify = NPN_GetURLNotify;
    f.posturlnotify = NPN_PostURLNotify;
    f.getvalue = NPN_GetValue;
    f.setvalue = NPN_SetValue;
    f.invalidaterect = NPN_InvalidateRect;
    f.invalidateregion = NPN_InvalidateRegion;
    f.forceredraw = NPN_ForceRedraw;
    f.getstringidentifier = NPN_GetStringIdentifier;
    f.getstringidentifiers = NPN_GetStringIdentifiers;
    f.getintidentifier = NPN_GetIntIdentifier;
    f.identifierisstring = NPN_IdentifierIsString;
    f.utf8fromidentifier = NPN_UTF8FromIdentifier;
    f.intfromidentifier = NPN_IntFromIdentifier;
    f.createobject = NPN_CreateObject;
    f.retainobject = NPN_RetainObject;
    f.releaseobject = NPN_ReleaseObject;
    f.invoke = NPN_Invoke;
    f.invokeDefault = NPN_InvokeDefault;
    f.evaluate = NPN_Evaluate;
    f.getproperty = NPN_GetProperty;
    f.setproperty = NPN_SetProperty;
    f.removeproperty = NPN_RemoveProperty;
    f.hasproperty = NPN_HasProperty;
    f.hasmethod = NPN_HasMethod;
    f.releasevariantvalue = NPN_ReleaseVariantValue;
    f.setexception = NPN_SetException;
    f.pushpopupsenabledstate = NPN_PushPopupsEnabledState;
    f.poppopupsenabledstate = NPN_PopPopupsEnabledState;
    f.enumerate = NPN_Enumerate;
    f.pluginthreadasynccall = NPN_PluginThreadAsyncCall;
    f.construct = NPN_Construct;
    f.getvalueforurl = NPN_GetValueForURL;
    f.setvalueforurl = NPN_SetValueForURL;
    f.getauthenticationinfo = NPN_GetAuthenticationInfo;
    return f;
}

// Shares its entries with NPN_GetStringIdentifier, so both give the same pointer for the same
// text; only the table function notes a call.
NPIdentifier StringIdentifier(const char* name) {
    return name != nullptr ? InternString(name) : nullptr;
}

NPIdentifier IntIdentifier(int32_t value) {
    return InternInt(value);
}

void* MemAlloc(uint32_t size) {
    // At least one byte, so every block has an address of its own.
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr)
        return nullptr;
    // Keeps the requested size, 0 included, because MemFree subtracts exactly this number from the
    // total.
    S().blocks[block] = size;
    S().bytes += size;
    return block;
}

void MemFree(void* block) {
    if (block == nullptr)
        return;
    auto it = S().blocks.find(block);
    if (it == S().blocks.end()) {
        // Not ours: counted, never passed to free(), so a test sees it instead of a crash.
        ++S().badFrees;
        return;
    }
    // The size has to be read before erase, which invalidates the iterator.
    S().bytes -= it->second;
    S().blocks.erase(it);
    std::free(block);
}

NPObject* RetainObject(NPObject* object) {
    if (object == nullptr)
        return nullptr;
    // An unknown object is handed back unchanged and counted, not given a reference, so a non-null
    // return does not prove that the retain took place.
    if (!IsAlive(object)) {
        ++S().badReleases;
        return object;
    }
    ++object->referenceCount;
    return object;
}

void ReleaseObject(NPObject* object) {
    if (object == nullptr)
        return;
    if (!IsAlive(object)) {
        ++S().badReleases;
        return;
    }
    if (--object->referenceCount != 0)
        return;
    // Taken out before the hook runs: if deallocate calls back with this object, it is already
    // refused, and a second release is counted instead of starting a second deallocation.
    S().objects.erase(object);
    if (object->_class->deallocate != nullptr) {
        object->_class->deallocate(object);
    } else {
        std::free(object);
    }
}

void ReleaseVariantValue(NPVariant* variant) {
    if (variant == nullptr)
        return;
    // The characters have to come from MemAlloc; others are left alone and counted in badFrees.
    // Numbers and booleans own nothing and are simply reset.
    if (variant->type == NPVariantType_String) {
        MemFree(const_cast<NPUTF8*>(variant->value.stringValue.UTF8Characters));
    } else if (variant->type == NPVariantType_Object) {
        ReleaseObject(variant->value.objectValue);
    }
    // Becoming void makes a second release of the same variant do nothing.
    variant->type = NPVariantType_Void;
    variant->value.objectValue = nullptr;
}

void RunPendingCalls() {
    // Calls queued while these run wait for the next round.
    auto pending = std::move(S().pending);
    S().pending.clear();
    // Loops over the local list because a call may queue another, and growing S().pending could
    // move its storage in the middle of a loop over it.
    for (auto& call : pending)
        call.first(call.second);
}

}  // namespace quill::browser

/*
 * Checks the browser's function table, keeps a private copy of it in one process-wide variable,
 * and forwards the NPN_ calls through that copy. InitializeBrowserFuncs must succeed first; until
 * then the entries are null and each wrapper takes its fallback path.
 */
#include "plugin/browser_funcs.h"

#include <cstddef>
#include <cstring>

namespace {

NPNetscapeFuncs g_browserFuncs{};

}  // namespace

NPError InitializeBrowserFuncs(const NPNetscapeFuncs* browserFuncs) {
    if (browserFuncs == nullptr)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // The high byte of version is the major number; a newer minor number alone is accepted.
    if ((browserFuncs->version >> 8) > NP_VERSION_MAJOR)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    if (browserFuncs->size < kMinBrowserFuncsSize)
        return NPERR_INVALID_FUNCTABLE_ERROR;

    // Everything up to and including NPN_SetException, as one block: the table is at least 392
    // bytes, so all of it is there. Newer entries behind it are not kept.
    constexpr size_t kKept = offsetof(NPNetscapeFuncs, setexception) + sizeof(void*);
    // Starts zeroed, so entries behind setexception stay null. The global is assigned only after
    // all checks have passed, so a refused table leaves the earlier copy untouched.
    NPNetscapeFuncs copy{};
    std::memcpy(&copy, browserFuncs, kKept);
    copy.getJavaEnv = nullptr;
    copy.getJavaPeer = nullptr;
    g_browserFuncs = copy;
    return NPERR_NO_ERROR;
}

const NPNetscapeFuncs& BrowserFuncs() {
    return g_browserFuncs;
}

NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value) {
    if (g_browserFuncs.setvalue == nullptr)
        return NPERR_GENERIC_ERROR;
    return g_browserFuncs.setvalue(instance, variable, value);
}

NPObject* NPN_CreateObject(NPP npp, NPClass* aClass) {
    if (g_browserFuncs.createobject == nullptr)
        return nullptr;
    return g_browserFuncs.createobject(npp, aClass);
}

NPObject* NPN_RetainObject(NPObject* obj) {
    if (g_browserFuncs.retainobject == nullptr)
        return nullptr;
    return g_browserFuncs.retainobject(obj);
}

void NPN_ReleaseObject(NPObject* obj) {
    if (g_browserFuncs.releaseobject != nullptr)
        g_browserFuncs.releaseobject(obj);
}

void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers) {
    if (g_browserFuncs.getstringidentifiers != nullptr) {
        g_browserFuncs.getstringidentifiers(names, nameCount, identifiers);
        return;
    }
    // Callers read the array afterwards, so it is cleared here. Find in name_tables.cpp treats a
    // null identifier as no match.
    for (int32_t i = 0; i < nameCount; ++i)
        identifiers[i] = nullptr;
}

void* NPN_MemAlloc(uint32_t size) {
    if (g_browserFuncs.memalloc == nullptr)
        return nullptr;
    return g_browserFuncs.memalloc(size);
}

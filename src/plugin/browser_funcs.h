// The process-wide copy of the browser's function table and the few browser services the plug-in
// calls through it. NP_Initialize writes the copy once; it is never cleared, so objects and
// instances that outlive NP_Shutdown can still reach the browser.
#pragma once

#include "npapi/npfunctions.h"

// The smallest browser table accepted: 64-bit, through NPN_GetAuthenticationInfo.
constexpr uint16_t kMinBrowserFuncsSize = 392;

// The checks of NP_Initialize in their order (missing table, major version, size), then the copy:
// size, version and the entries from NPN_GetURL through NPN_SetException, the two Java entries
// left empty. Returns NPERR_NO_ERROR or the code of the first check that fails.
NPError InitializeBrowserFuncs(const NPNetscapeFuncs* browserFuncs);

// The kept copy (all empty before NP_Initialize).
const NPNetscapeFuncs& BrowserFuncs();

// The browser services. Each answers as a failing browser would (an error, none, nothing) when
// the browser left its entry empty.
NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value);
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass);
NPObject* NPN_RetainObject(NPObject* obj);
void NPN_ReleaseObject(NPObject* obj);
void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers);
void* NPN_MemAlloc(uint32_t size);

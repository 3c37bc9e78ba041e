// The module's three exports. The Windows form of NP_Initialize (the browser table alone) is kept
// on every build, since every host drives the Windows protocol.
#include "npapi/npfunctions.h"
#include "plugin/browser_funcs.h"
#include "plugin/plugin_funcs.h"

extern "C" NPAPI_EXPORT NPError NP_CALLBACK NP_GetEntryPoints(NPPluginFuncs* pFuncs) {
    return GetPluginEntryPoints(pFuncs);
}

extern "C" NPAPI_EXPORT NPError NP_CALLBACK NP_Initialize(NPNetscapeFuncs* bFuncs) {
    return InitializeBrowserFuncs(bFuncs);
}

// Nothing to undo: the browser table stays as it is until the module is unloaded.
extern "C" NPAPI_EXPORT NPError NP_CALLBACK NP_Shutdown(void) {
    return NPERR_NO_ERROR;
}

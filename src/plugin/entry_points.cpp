// The module's three exports (placeholder until the plug-in spine lands).
#include "npapi/npfunctions.h"

extern "C" NPAPI_EXPORT NPError NP_CALLBACK NP_GetEntryPoints(NPPluginFuncs*) {
    return NPERR_INVALID_FUNCTABLE_ERROR;
}
extern "C" NPAPI_EXPORT NPError NP_CALLBACK NP_Initialize(NPNetscapeFuncs*) {
    return NPERR_INVALID_FUNCTABLE_ERROR;
}
extern "C" NPAPI_EXPORT NPError NP_CALLBACK NP_Shutdown(void) { return NPERR_NO_ERROR; }

// The plug-in functions handed to the browser by NP_GetEntryPoints. Each finds its instance
// through the NPP's private data pointer and answers the fixed codes for a missing NPP or a
// missing instance; nothing thrown inside ever reaches the browser.
#pragma once

#include "npapi/npfunctions.h"

// What NP_GetEntryPoints reports as the plug-in table's version (major 0, minor 22).
constexpr uint16_t kPluginFuncsVersion = 22;

// Fills the thirteen NPP_ entries and the version; the size field and the Java class entry are
// the browser's and stay as they are. A missing table gives NPERR_INVALID_FUNCTABLE_ERROR.
NPError GetPluginEntryPoints(NPPluginFuncs* funcs);

NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                char* argv[], NPSavedData* saved);
NPError NPP_Destroy(NPP instance, NPSavedData** save);
NPError NPP_SetWindow(NPP instance, NPWindow* window);
NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                      uint16_t* stype);
NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason);
void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname);
int32_t NPP_WriteReady(NPP instance, NPStream* stream);
int32_t NPP_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
void NPP_Print(NPP instance, NPPrint* platformPrint);
int16_t NPP_HandleEvent(NPP instance, void* event);
void NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData);
NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value);
NPError NPP_SetValue(NPP instance, NPNVariable variable, void* value);

// What the browser's service functions share with the rest of the browser side.
#pragma once

#include "npapi/npruntime.h"

namespace quill::browser {

class Instance;

// NPN_SetValue(NPPVpluginWindowBool) lands here.
void SetWindowless(Instance* instance, bool windowless);
// NPN_ReleaseVariantValue: frees a string's characters, drops an object's reference.
void ReleaseVariantValue(NPVariant* variant);
// Runs and forgets the calls queued by NPN_PluginThreadAsyncCall.
void RunPendingCalls();

}  // namespace quill::browser

/*
 * Fills the browser's plug-in table with the NPP_ functions and forwards their calls to the
 * instance stored in the NPP's pdata. NPP_New creates that instance and NPP_Destroy removes it;
 * the functions between them go through OnInstance, which supplies a fixed answer when there is no
 * NPP or no instance. Guarded keeps C++ exceptions from crossing into the browser.
 */
#include "plugin/plugin_funcs.h"

#include "plugin/browser_funcs.h"
#include "plugin/plugin_instance.h"

namespace {

nsPluginInstanceBase* InstanceOf(NPP npp) {
    return static_cast<nsPluginInstanceBase*>(npp->pdata);
}

// The firewall of every plug-in function: whatever escapes the body becomes the fallback answer.
template <typename R, typename Body>
R Guarded(R fallback, Body&& body) {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// The form for functions without a return value: an exception is swallowed, and the browser simply
// sees the call return.
template <typename Body>
void Guarded(Body&& body) {
    try {
        body();
    } catch (...) {
    }
}

// The rule of the forwarding plug-in functions: a missing NPP answers `missing`, an NPP without
// an instance (or a body that throws) answers `noInstance`, otherwise the instance answers.
template <typename R, typename Body>
R OnInstance(NPP npp, R missing, R noInstance, Body&& body) {
    // Tested outside Guarded, so a null NPP is never dereferenced by InstanceOf and can have a
    // different answer from a null pdata.
    if (npp == nullptr)
        return missing;
    return Guarded<R>(noInstance, [&]() -> R {
        nsPluginInstanceBase* plugin = InstanceOf(npp);
        return plugin != nullptr ? body(plugin) : noInstance;
    });
}

template <typename Body>
void OnInstance(NPP npp, Body&& body) {
    if (npp == nullptr)
        return;
    Guarded([&] {
        if (nsPluginInstanceBase* plugin = InstanceOf(npp))
            body(plugin);
    });
}

}  // namespace

// Only hands out addresses. It calls nothing in the browser, so it does not depend on
// InitializeBrowserFuncs having run.
NPError GetPluginEntryPoints(NPPluginFuncs* funcs) {
    if (funcs == nullptr)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    funcs->version = kPluginFuncsVersion;
    funcs->newp = NPP_New;
    funcs->destroy = NPP_Destroy;
    funcs->setwindow = NPP_SetWindow;
    funcs->newstream = NPP_NewStream;
    funcs->destroystream = NPP_DestroyStream;
    funcs->asfile = NPP_StreamAsFile;
    funcs->writeready = NPP_WriteReady;
    funcs->write = NPP_Write;
    funcs->print = NPP_Print;
    funcs->event = NPP_HandleEvent;
    funcs->urlnotify = NPP_URLNotify;
    funcs->getvalue = NPP_GetValue;
    funcs->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
    if (instance == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;
    // An exception while the instance is built is reported as lack of memory, the same code as a
    // null result from CreatePluginInstance.
    return Guarded<NPError>(NPERR_OUT_OF_MEMORY_ERROR, [&]() -> NPError {
        nsPluginInstanceBase* plugin = CreatePluginInstance(instance);
        // Windowless: the plug-in draws into the device context of each paint event.
        NPN_SetValue(instance, NPPVpluginWindowBool, nullptr);
        // Checked only after NPN_SetValue, so the windowless request reaches the browser even when
        // no instance could be made.
        if (plugin == nullptr)
            return NPERR_OUT_OF_MEMORY_ERROR;
        // Stored on success only. From here on InstanceOf finds the instance, and NPP_Destroy is
        // responsible for deleting it.
        instance->pdata = plugin;
        return NPERR_NO_ERROR;
    });
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
    if (instance == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;
    return Guarded<NPError>(NPERR_NO_ERROR, [&]() -> NPError {
        nsPluginInstanceBase* plugin = InstanceOf(instance);
        // An NPP without an instance is not an error here: a second destroy finds the null pdata
        // left by the first and returns NPERR_NO_ERROR.
        if (plugin != nullptr) {
            plugin->Shutdown();
            DestroyPluginInstance(plugin);
            // Cleared after the deletion, so later calls on this NPP get the no-instance answer
            // instead of a dangling pointer.
            instance->pdata = nullptr;
        }
        return NPERR_NO_ERROR;
    });
}

NPError NPP_SetWindow(NPP instance, NPWindow* window) {
    if (instance == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;
    // Needed before the forwarding, since the body reads window->window. A null NPP is tested
    // first, so it wins when both are missing.
    if (window == nullptr)
        return NPERR_GENERIC_ERROR;
    return OnInstance(instance, NPError(NPERR_INVALID_INSTANCE_ERROR), NPError(NPERR_GENERIC_ERROR),
                      [&](nsPluginInstanceBase* plugin) {
                          // Initialize waits for the first window record with a non-null handle
                          // and then runs once, until Shutdown clears the flag. SetWindow runs in
                          // either case: a first call with a null handle only stores the record, a
                          // later one with a handle initializes and stores.
                          if (!plugin->IsInitialized() && window->window != nullptr)
                              plugin->Initialize(window);
                          return plugin->SetWindow(window);
                      });
}

NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                      uint16_t* stype) {
    // Both fallback codes and the body's result must have one type for R; the explicit NPError
    // conversions fix it.
    return OnInstance(instance, NPError(NPERR_INVALID_INSTANCE_ERROR), NPError(NPERR_GENERIC_ERROR),
                      [&](nsPluginInstanceBase* plugin) {
                          return plugin->NewStream(type, stream, seekable, stype);
                      });
}

NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason) {
    return OnInstance(
        instance, NPError(NPERR_INVALID_INSTANCE_ERROR), NPError(NPERR_GENERIC_ERROR),
        [&](nsPluginInstanceBase* plugin) { return plugin->DestroyStream(stream, reason); });
}

void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname) {
    OnInstance(instance,
               [&](nsPluginInstanceBase* plugin) { plugin->StreamAsFile(stream, fname); });
}

int32_t NPP_WriteReady(NPP instance, NPStream* stream) {
    // Without an instance the answer is still the full size, so the browser goes on delivering the
    // stream instead of waiting for room.
    return OnInstance(instance, kWriteReadySize, kWriteReadySize,
                      [&](nsPluginInstanceBase* plugin) { return plugin->WriteReady(stream); });
}

int32_t NPP_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer) {
    // Both fallbacks are len, which tells the browser that the whole block was consumed: for a
    // block of 4096 bytes the answer is 4096, and the data is dropped.
    return OnInstance(instance, len, len, [&](nsPluginInstanceBase* plugin) {
        return plugin->Write(stream, offset, len, buffer);
    });
}

void NPP_Print(NPP instance, NPPrint* platformPrint) {
    OnInstance(instance, [&](nsPluginInstanceBase* plugin) { plugin->Print(platformPrint); });
}

int16_t NPP_HandleEvent(NPP instance, void* event) {
    // 0 means the event was not handled, which is also the answer without an instance. The cast is
    // needed because the instance returns an unsigned 16-bit value and the browser's signature a
    // signed one.
    return OnInstance(instance, int16_t(0), int16_t(0), [&](nsPluginInstanceBase* plugin) {
        return static_cast<int16_t>(plugin->HandleEvent(event));
    });
}

void NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData) {
    OnInstance(instance,
               [&](nsPluginInstanceBase* plugin) { plugin->URLNotify(url, reason, notifyData); });
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
    // The variable and the value pointer are passed on unchecked; nsPluginInstance::GetValue does
    // the checking.
    return OnInstance(
        instance, NPError(NPERR_INVALID_INSTANCE_ERROR), NPError(NPERR_GENERIC_ERROR),
        [&](nsPluginInstanceBase* plugin) { return plugin->GetValue(variable, value); });
}

NPError NPP_SetValue(NPP instance, NPNVariable variable, void* value) {
    return OnInstance(
        instance, NPError(NPERR_INVALID_INSTANCE_ERROR), NPError(NPERR_GENERIC_ERROR),
        [&](nsPluginInstanceBase* plugin) { return plugin->SetValue(variable, value); });
}

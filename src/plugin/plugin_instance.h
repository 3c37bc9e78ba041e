// The per-page plug-in instance: one per embedded object, windowless, drawing into the device
// context the browser hands over with each paint event. It owns one reference to its scriptable
// object and hands the browser one more each time the browser asks for it.
#pragma once

#include "npapi/npfunctions.h"

// The instance interface the NPP_ functions call, in its slot order. It has no virtual
// destructor: instances are destroyed through DestroyPluginInstance, which knows the one kind.
class nsPluginInstanceBase {
  public:
    virtual NPBool Initialize(NPWindow* window) = 0;  // 0
    virtual void Shutdown() = 0;                      // 1
    virtual NPBool IsInitialized() = 0;               // 2
    virtual NPError SetWindow(NPWindow* window) = 0;  // 3
    virtual NPError NewStream(NPMIMEType type, NPStream* stream, NPBool seekable,
                              uint16_t* stype) = 0;                                          // 4
    virtual NPError DestroyStream(NPStream* stream, NPReason reason) = 0;                    // 5
    virtual void StreamAsFile(NPStream* stream, const char* fileName) = 0;                   // 6
    virtual int32_t WriteReady(NPStream* stream) = 0;                                        // 7
    virtual int32_t Write(NPStream* stream, int32_t offset, int32_t len, void* buffer) = 0;  // 8
    virtual void Print(NPPrint* printInfo) = 0;                                              // 9
    virtual uint16_t HandleEvent(void* event) = 0;                                           // 10
    virtual void URLNotify(const char* url, NPReason reason, void* notifyData) = 0;          // 11
    virtual NPError GetValue(NPPVariable variable, void* value) = 0;                         // 12
    virtual NPError SetValue(NPNVariable variable, void* value) = 0;                         // 13

  protected:
    nsPluginInstanceBase() = default;
    ~nsPluginInstanceBase() = default;
};

// What WriteReady answers: the stream may send this much at once.
constexpr int32_t kWriteReadySize = 0x0FFFFFFF;

class nsPluginInstance final : public nsPluginInstanceBase {
  public:
    explicit nsPluginInstance(NPP npp);
    ~nsPluginInstance();
    nsPluginInstance(const nsPluginInstance&) = delete;
    nsPluginInstance& operator=(const nsPluginInstance&) = delete;

    NPBool Initialize(NPWindow* window) override;
    void Shutdown() override;
    NPBool IsInitialized() override;
    NPError SetWindow(NPWindow* window) override;
    NPError NewStream(NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype) override;
    NPError DestroyStream(NPStream* stream, NPReason reason) override;
    void StreamAsFile(NPStream* stream, const char* fileName) override;
    int32_t WriteReady(NPStream* stream) override;
    int32_t Write(NPStream* stream, int32_t offset, int32_t len, void* buffer) override;
    void Print(NPPrint* printInfo) override;
    uint16_t HandleEvent(void* event) override;
    void URLNotify(const char* url, NPReason reason, void* notifyData) override;
    NPError GetValue(NPPVariable variable, void* value) override;
    NPError SetValue(NPNVariable variable, void* value) override;

    // The scriptable object with one new reference for the caller, created now if the
    // constructor could not get it; none while the browser cannot create it.
    NPObject* GetScriptableObject();

    NPP m_npp;
    bool m_bInitialized;
    NPWindow* m_pWindow;  // the browser's record, neither owned nor copied
    NPObject* m_pScriptableObject;

  private:
    uint16_t Paint(const NPEvent& event);
};

// A new instance for the browser's handle, or none when it cannot be allocated. The other
// arguments of NPP_New are not used.
nsPluginInstanceBase* CreatePluginInstance(NPP npp);
void DestroyPluginInstance(nsPluginInstanceBase* instance);

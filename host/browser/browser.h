// The browser side of NPAPI: loads a plug-in module, hands it a complete browser function table,
// creates instances as an <embed> element does and lets callers drive them. The module tests and
// quillhost both stand on it.
//
// The browser services the plug-in calls are plain C functions without a context argument, so the
// state behind them (identifiers, live objects, browser memory, what the plug-in asked for) is
// process-wide; one Browser at a time owns the module and its instances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npapi/npfunctions.h"
#include "util/win32.h"

namespace quill::browser {

class Library;

// What the browser knows about memory and objects handed across the interface.
struct Accounts {
    size_t liveObjects = 0;  // made by NPN_CreateObject, reference count not yet zero
    size_t liveBlocks = 0;   // NPN_MemAlloc blocks not yet freed
    size_t liveBytes = 0;
    size_t badFrees = 0;     // NPN_MemFree of a pointer that is no live block
    size_t badReleases = 0;  // NPN_RetainObject/ReleaseObject of an object that is not alive
};
Accounts CurrentAccounts();

// What is still alive, for a report at the end of a run.
struct LiveObject {
    NPObject* object;
    const NPClass* objectClass;
    uint32_t references;
};
struct LiveBlock {
    const void* block;
    size_t size;
};
std::vector<LiveObject> LiveObjects();
std::vector<LiveBlock> LiveBlocks();

// One NPN_SetValue call as the plug-in made it.
struct SetValueCall {
    NPP npp;
    NPPVariable variable;
    void* value;
};

// What the plug-in asked of the browser since the last Reset().
struct Recorder {
    std::vector<SetValueCall> setValues;
    std::map<std::string, int> calls;     // every browser service by name, e.g. "NPN_CreateObject"
    std::vector<std::string> exceptions;  // messages given to NPN_SetException
    int Count(const std::string& service) const {
        auto it = calls.find(service);
        return it == calls.end() ? 0 : it->second;
    }
    void Reset() { *this = Recorder(); }
};
Recorder& Recorded();

// The full browser table (392 bytes on 64-bit, version 0.27), every entry filled.
NPNetscapeFuncs BrowserFuncs();

// Interned identifiers: the same name always gives the same identifier.
NPIdentifier StringIdentifier(const char* name);
NPIdentifier IntIdentifier(int32_t value);

// Browser memory, as the plug-in gets it through NPN_MemAlloc.
void* MemAlloc(uint32_t size);
void MemFree(void* block);

// Releases an object reference the browser's way (deallocate hook at zero).
void ReleaseObject(NPObject* object);
NPObject* RetainObject(NPObject* object);

// One NPVariant owned by the caller and released with NPN_ReleaseVariantValue; strings are copied
// into browser memory, as a browser passes them.
class Variant {
  public:
    Variant() { SetVoid(); }
    explicit Variant(const NPVariant& adopt) : v_(adopt) {}
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    Variant(Variant&& other) noexcept : v_(other.v_) { other.SetVoid(); }
    Variant& operator=(Variant&& other) noexcept;
    ~Variant() { Clear(); }

    static Variant Void();
    static Variant Null();
    static Variant Bool(bool value);
    static Variant Int32(int32_t value);
    static Variant Double(double value);
    static Variant String(std::string_view text);  // embedded zero bytes kept
    static Variant Object(NPObject* object);       // takes a new reference

    NPVariantType type() const { return v_.type; }
    const NPVariant& get() const { return v_; }
    NPVariant* out();  // releases the current value and hands out a void variant to fill
    // The string's bytes (empty when the value is no string).
    std::string str() const;
    void Clear();

  private:
    void SetVoid() {
        v_.type = NPVariantType_Void;
        v_.value.objectValue = nullptr;
    }
    NPVariant v_;
};

// A paint surface: a device context the instance can draw into (on Windows a memory DC).
class Surface {
  public:
    Surface();
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;
    HDC dc() const { return dc_; }

  private:
    HDC dc_;
    [[maybe_unused]] void* bitmap_ = nullptr;    // Windows: our bitmap, selected into dc_
    [[maybe_unused]] void* previous_ = nullptr;  // Windows: what it replaced
};

class Browser;

// One embedded object on a page.
class Instance {
  public:
    NPP npp() { return &npp_; }
    const std::string& mimeType() const { return mime_; }
    bool windowless() const { return windowless_; }

    // NPP_SetWindow with the kept record: a 300 x 150 area at (0, 0) naming the paint surface's
    // DC (windowless) or a window handle.
    NPError SetWindow();
    // NPP_SetWindow with the caller's record, copied into the record the instance keeps.
    NPError SetWindow(const NPWindow& window);
    NPWindow& window() { return window_; }

    NPError GetValue(NPPVariable variable, void* value);
    // NPP_GetValue(NPPVpluginScriptableNPObject): one new reference for the caller, or none.
    NPObject* GetScriptableObject(NPError* error = nullptr);

    int16_t HandleEvent(uint16_t event, uintptr_t wParam, uintptr_t lParam);
    int16_t Paint(const RECT* dirty = nullptr);  // WM_PAINT on the surface's DC
    int16_t KeyDown(uintptr_t code);             // WM_KEYDOWN
    HDC dc() const { return surface_.dc(); }

  private:
    friend class Browser;
    friend void SetWindowless(Instance* instance, bool windowless);
    Instance(Browser& browser, std::string mime);
    Browser& browser_;
    std::string mime_;
    NPP_t npp_{};
    NPWindow window_{};
    Surface surface_;
    bool windowless_ = false;
};

class Browser {
  public:
    Browser();
    ~Browser();  // destroys what is left: instances, then NP_Shutdown, then the module
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Loads the module and looks up its three exports; false with error() set when it cannot.
    bool Load(const std::string& path);
    const std::string& error() const { return error_; }
    bool loaded() const { return library_ != nullptr; }

    // The exports themselves, for callers that test them with tables of their own.
    NP_GetEntryPointsFunc npGetEntryPoints = nullptr;
    NP_InitializeFunc npInitialize = nullptr;
    NP_ShutdownFunc npShutdown = nullptr;

    // The usual start: NP_GetEntryPoints into plugin(), then NP_Initialize with BrowserFuncs().
    NPError GetEntryPoints();
    NPError Initialize();
    NPError Start();  // Load() must have succeeded; both calls, the first failure returned
    NPError Shutdown();
    const NPPluginFuncs& plugin() const { return plugin_; }
    bool initialized() const { return initialized_; }

    // NPP_New as an <embed type=mime> does (NP_EMBED, the element's attributes as arguments).
    // Returns the instance, or none with *error set.
    Instance* New(const std::string& mime, NPError* error = nullptr,
                  std::vector<std::pair<std::string, std::string>> attributes = {});
    NPError Destroy(Instance* instance);
    size_t instanceCount() const { return instances_.size(); }
    const std::vector<std::unique_ptr<Instance>>& instances() const { return instances_; }

    // Scripting through the browser table, as page script reaches the object.
    bool Invoke(Instance* instance, NPObject* object, const char* method,
                const std::vector<NPVariant>& args, Variant* result);
    bool InvokeDefault(Instance* instance, NPObject* object, const std::vector<NPVariant>& args,
                       Variant* result);
    bool GetProperty(Instance* instance, NPObject* object, const char* name, Variant* result);
    bool SetProperty(Instance* instance, NPObject* object, const char* name,
                     const NPVariant& value);
    bool HasProperty(Instance* instance, NPObject* object, const char* name);
    bool HasMethod(Instance* instance, NPObject* object, const char* name);

    // Runs the calls queued with NPN_PluginThreadAsyncCall.
    void RunPendingCalls();

  private:
    friend class Instance;
    std::unique_ptr<Library> library_;
    std::string error_;
    NPNetscapeFuncs table_;
    NPPluginFuncs plugin_{};
    bool initialized_ = false;
    std::vector<std::unique_ptr<Instance>> instances_;
};

}  // namespace quill::browser

// The browser: module start and stop, instances as <embed> elements make them, events, and
// scripting calls through the browser's own table.
#include "browser/browser.h"

#include <algorithm>
#include <cstring>

#include "browser/library.h"
#include "browser/services.h"

namespace quill::browser {

// Variant ----------------------------------------------------------------------------------------

Variant& Variant::operator=(Variant&& other) noexcept {
    // Moving a value onto itself must do nothing, because Clear() would release the very value to
    // be kept.
    if (this != &other) {
        Clear();
        // The plain copy takes over the string or object reference. other is then set to void
        // without a release, so exactly one of the two releases it later.
        v_ = other.v_;
        other.SetVoid();
    }
    return *this;
}

Variant Variant::Void() {
    return Variant();
}

Variant Variant::Null() {
    Variant v;
    v.v_.type = NPVariantType_Null;
    return v;
}

Variant Variant::Bool(bool value) {
    Variant v;
    v.v_.type = NPVariantType_Bool;
    v.v_.value.boolValue = value;
    return v;
}

Variant Variant::Int32(int32_t value) {
    Variant v;
    v.v_.type = NPVariantType_Int32;
    v.v_.value.intValue = value;
    return v;
}

Variant Variant::Double(double value) {
    Variant v;
    v.v_.type = NPVariantType_Double;
    v.v_.value.doubleValue = value;
    return v;
}

Variant Variant::String(std::string_view text) {
    Variant v;
    // The characters must come from browser memory, because Clear() hands them to
    // ReleaseVariantValue. If allocation fails, the result is a void variant, not an empty string.
    auto* chars = static_cast<NPUTF8*>(MemAlloc(static_cast<uint32_t>(text.size())));
    if (chars == nullptr)
        return v;
    if (!text.empty())
        std::memcpy(chars, text.data(), text.size());
    v.v_.type = NPVariantType_String;
    // No terminator is added. The length alone marks the end, so "a\0b" keeps its 3 bytes, and
    // readers must not treat the characters as a C string.
    v.v_.value.stringValue.UTF8Characters = chars;
    v.v_.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
    return v;
}

Variant Variant::Object(NPObject* object) {
    Variant v;
    // An object variant never holds a null pointer here; a null object becomes the Null variant.
    if (object == nullptr)
        return Null();
    v.v_.type = NPVariantType_Object;
    // This reference belongs to the variant and goes with Clear(); the caller still has to release
    // its own.
    v.v_.value.objectValue = RetainObject(object);
    return v;
}

NPVariant* Variant::out() {
    // The callee overwrites the variant without looking at it, so an old string or object has to
    // be released first or it would leak.
    Clear();
    return &v_;
}

std::string Variant::str() const {
    if (v_.type != NPVariantType_String || v_.value.stringValue.UTF8Characters == nullptr) {
        return std::string();
    }
    return std::string(v_.value.stringValue.UTF8Characters, v_.value.stringValue.UTF8Length);
}

void Variant::Clear() {
    ReleaseVariantValue(&v_);
    // Without this, the destructor would release the same value a second time.
    SetVoid();
}

// Instance ---------------------------------------------------------------------------------------

void SetWindowless(Instance* instance, bool windowless) {
    // Only records the mode. The plug-in learns of it at the next SetWindow() without arguments,
    // which picks the drawable or the window record by this flag.
    instance->windowless_ = windowless;
}

Instance::Instance(Browser& browser, std::string mime) : browser_(browser), mime_(std::move(mime)) {
    // ndata is the browser's field of the NPP and leads from the handle back to this Instance. The
    // plug-in holds the address of npp_, so an Instance must not move in memory.
    npp_.ndata = this;
}

NPError Instance::SetWindow() {
    NPWindow w{};
    // A windowless plug-in draws into the DC of each paint event; the record then names that DC.
    // A windowed one gets a window handle; there is no real window here, only a distinct value.
    w.window = windowless_ ? static_cast<void*>(surface_.dc()) : static_cast<void*>(this);
    w.x = 0;
    w.y = 0;
    w.width = 300;
    w.height = 150;
    w.clipRect.top = 0;
    w.clipRect.left = 0;
    w.clipRect.bottom = 150;
    w.clipRect.right = 300;
    w.type = windowless_ ? NPWindowTypeDrawable : NPWindowTypeWindow;
    // The overload copies this local record into window_, so the plug-in does not see the address
    // of w.
    return SetWindow(w);
}

NPError Instance::SetWindow(const NPWindow& window) {
    // The plug-in may keep a pointer to the record: it stays at this address for our lifetime.
    window_ = window;
    // A null entry is one the plug-in did not fill in; GetEntryPoints() zeroes the table
    // beforehand so that this test works.
    if (browser_.plugin_.setwindow == nullptr)
        return NPERR_GENERIC_ERROR;
    return browser_.plugin_.setwindow(&npp_, &window_);
}

NPError Instance::GetValue(NPPVariable variable, void* value) {
    if (browser_.plugin_.getvalue == nullptr)
        return NPERR_GENERIC_ERROR;
    return browser_.plugin_.getvalue(&npp_, variable, value);
}

NPObject* Instance::GetScriptableObject(NPError* error) {
    NPObject* object = nullptr;
    NPError err = GetValue(NPPVpluginScriptableNPObject, &object);
    if (error != nullptr)
        *error = err;
    // Whatever the plug-in stored in object is ignored when it reports an error. On success the
    // result can still be null, so callers must test it.
    return err == NPERR_NO_ERROR ? object : nullptr;
}

int16_t Instance::HandleEvent(uint16_t event, uintptr_t wParam, uintptr_t lParam) {
    // Zero means the event was not handled, which is also the answer when the plug-in takes no
    // events.
    if (browser_.plugin_.event == nullptr)
        return 0;
    // The event lives on the stack, so its address is good only during the call.
    NPEvent e{event, wParam, lParam};
    return browser_.plugin_.event(&npp_, &e);
}

int16_t Instance::Paint(const RECT* dirty) {
    // wParam carries the same DC that SetWindow() names for a windowless instance; lParam carries
    // the dirty rectangle's address, or 0 when none is given.
    return HandleEvent(NP_WM_PAINT, reinterpret_cast<uintptr_t>(surface_.dc()),
                       reinterpret_cast<uintptr_t>(dirty));
}

int16_t Instance::KeyDown(uintptr_t code) {
    return HandleEvent(NP_WM_KEYDOWN, code, 0);
}

// Browser ----------------------------------------------------------------------------------------

Browser::Browser() : table_(BrowserFuncs()) {}

Browser::~Browser() {
    // Destroy() removes the instance from the list even when the plug-in reports an error, so this
    // loop ends. The newest instance goes first.
    while (!instances_.empty())
        Destroy(instances_.back().get());
    if (initialized_)
        Shutdown();
    // Queued calls point at functions in the module, so they have to run before it is unloaded on
    // the next line.
    RunPendingCalls();
    library_.reset();
}

bool Browser::Load(const std::string& path) {
    error_.clear();
    library_ = Library::Open(path, &error_);
    if (library_ == nullptr)
        return false;
    npGetEntryPoints =
        reinterpret_cast<NP_GetEntryPointsFunc>(library_->Symbol("NP_GetEntryPoints"));
    npInitialize = reinterpret_cast<NP_InitializeFunc>(library_->Symbol("NP_Initialize"));
    npShutdown = reinterpret_cast<NP_ShutdownFunc>(library_->Symbol("NP_Shutdown"));
    if (npGetEntryPoints == nullptr || npInitialize == nullptr || npShutdown == nullptr) {
        error_ = path +
                 " is no NPAPI plug-in: it lacks NP_GetEntryPoints, NP_Initialize or "
                 "NP_Shutdown";
        // The pointers lead into the module about to be unloaded. Once they are null, the start
        // and stop methods return an error instead of calling them.
        npGetEntryPoints = nullptr;
        npInitialize = nullptr;
        npShutdown = nullptr;
        library_.reset();
        return false;
    }
    return true;
}

NPError Browser::GetEntryPoints() {
    if (npGetEntryPoints == nullptr)
        return NPERR_MODULE_LOAD_FAILED_ERROR;
    // Entries from an earlier call must not survive, and the plug-in reads size to learn how much
    // of the table it may fill.
    std::memset(&plugin_, 0, sizeof plugin_);
    plugin_.size = sizeof plugin_;
    return npGetEntryPoints(&plugin_);
}

NPError Browser::Initialize() {
    if (npInitialize == nullptr)
        return NPERR_MODULE_LOAD_FAILED_ERROR;
    NPError err = npInitialize(&table_);
    // The destructor calls Shutdown() only when this is true, so a failed start is not followed by
    // NP_Shutdown.
    initialized_ = err == NPERR_NO_ERROR;
    return err;
}

NPError Browser::Start() {
    // The entry points come first; if they fail, NP_Initialize is not called.
    NPError err = GetEntryPoints();
    if (err != NPERR_NO_ERROR)
        return err;
    return Initialize();
}

NPError Browser::Shutdown() {
    if (npShutdown == nullptr)
        return NPERR_MODULE_LOAD_FAILED_ERROR;
    // Cleared before the call and whatever it returns, so the destructor does not shut the module
    // down twice.
    initialized_ = false;
    return npShutdown();
}

Instance* Browser::New(const std::string& mime, NPError* error,
                       std::vector<std::pair<std::string, std::string>> attributes) {
    auto fail = [error](NPError err) -> Instance* {
        if (error != nullptr)
            *error = err;
        return nullptr;
    };
    if (plugin_.newp == nullptr)
        return fail(NPERR_INVALID_PLUGIN_ERROR);

    // An <embed> element hands the plug-in its attributes, "type" among them.
    if (std::none_of(attributes.begin(), attributes.end(),
                     [](const auto& a) { return a.first == "type"; })) {
        // Inserted before argn and argv are built, as a later insertion could move the strings
        // they point into. For {{"width", "10"}} the plug-in gets the names "type", "width" and a
        // count of 2.
        attributes.insert(attributes.begin(), {"type", mime});
    }
    std::vector<char*> argn;
    std::vector<char*> argv;
    for (auto& a : attributes) {
        argn.push_back(a.first.data());
        argv.push_back(a.second.data());
    }

    // The constructor is private, so make_unique cannot reach it. The heap address stays the same
    // when the pointer moves into instances_, which keeps the NPP given to the plug-in valid.
    std::unique_ptr<Instance> instance(new Instance(*this, mime));
    NPError err =
        plugin_.newp(const_cast<char*>(instance->mime_.c_str()), &instance->npp_, NP_EMBED,
                     static_cast<int16_t>(argn.size()), argn.data(), argv.data(), nullptr);
    // A failed NPP_New is not followed by NPP_Destroy; the instance is simply freed.
    if (err != NPERR_NO_ERROR)
        return fail(err);
    if (error != nullptr)
        *error = NPERR_NO_ERROR;
    // Listed only after success, so while NPP_New runs, instances() lacks the new one and
    // Destroy() would not find it.
    instances_.push_back(std::move(instance));
    return instances_.back().get();
}

NPError Browser::Destroy(Instance* instance) {
    // Pointers are compared, not followed, so null or an instance already destroyed gives
    // NPERR_INVALID_INSTANCE_ERROR.
    auto it = std::find_if(instances_.begin(), instances_.end(),
                           [instance](const auto& p) { return p.get() == instance; });
    if (it == instances_.end())
        return NPERR_INVALID_INSTANCE_ERROR;
    NPError err = NPERR_GENERIC_ERROR;
    if (plugin_.destroy != nullptr) {
        NPSavedData* saved = nullptr;
        err = plugin_.destroy(&instance->npp_, &saved);
        // Saved data belongs to the browser once handed over; this browser keeps none.
        if (saved != nullptr) {
            // buf goes first because its pointer is stored inside the block freed next.
            MemFree(saved->buf);
            MemFree(saved);
        }
    }
    instances_.erase(it);
    return err;
}

bool Browser::Invoke(Instance* instance, NPObject* object, const char* method,
                     const std::vector<NPVariant>& args, Variant* result) {
    // result must not be null, and its old value is released even if the call fails. args are
    // plain copies without references of their own, so their owners must outlive the call and
    // result must not be one of them.
    return table_.invoke(instance != nullptr ? instance->npp() : nullptr, object,
                         StringIdentifier(method), args.data(), static_cast<uint32_t>(args.size()),
                         result->out());
}

bool Browser::InvokeDefault(Instance* instance, NPObject* object,
                            const std::vector<NPVariant>& args, Variant* result) {
    return table_.invokeDefault(instance != nullptr ? instance->npp() : nullptr, object,
                                args.data(), static_cast<uint32_t>(args.size()), result->out());
}

bool Browser::GetProperty(Instance* instance, NPObject* object, const char* name, Variant* result) {
    return table_.getproperty(instance != nullptr ? instance->npp() : nullptr, object,
                              StringIdentifier(name), result->out());
}

bool Browser::SetProperty(Instance* instance, NPObject* object, const char* name,
                          const NPVariant& value) {
    // The value is passed by address and stays the caller's to release.
    return table_.setproperty(instance != nullptr ? instance->npp() : nullptr, object,
                              StringIdentifier(name), &value);
}

bool Browser::HasProperty(Instance* instance, NPObject* object, const char* name) {
    return table_.hasproperty(instance != nullptr ? instance->npp() : nullptr, object,
                              StringIdentifier(name));
}

bool Browser::HasMethod(Instance* instance, NPObject* object, const char* name) {
    return table_.hasmethod(instance != nullptr ? instance->npp() : nullptr, object,
                            StringIdentifier(name));
}

void Browser::RunPendingCalls() {
    // The qualifier selects the free function; without it this method would call itself without
    // end.
    browser::RunPendingCalls();
}

}  // namespace quill::browser

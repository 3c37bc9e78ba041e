/*
 * Implements the instance behind each NPP: it holds the scriptable object for script, remembers
 * the browser's window record, and answers paint and key events. Streams, printing and URL
 * notifications are accepted and ignored. The window record stored by SetWindow is what Paint
 * reads later, so painting has no effect before the first SetWindow.
 */
#include "plugin/plugin_instance.h"

#include <new>

#include "plugin/browser_funcs.h"
#include "plugin/scriptable_object.h"
#include "util/win32.h"

namespace {

// Windows message numbers, as they appear in NPEvent's event field.
constexpr uint16_t kWmPaint = 15;
constexpr uint16_t kWmKeyDown = 256;

// The placeholder look of the windowless area: the active caption colour behind white,
// centred, transparent text settings (no text is drawn).
const HBRUSH kBackgroundBrush =
    reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_ACTIVECAPTION + 1));
constexpr COLORREF kTextColour = 0x00FFFFFF;

}  // namespace

// Creating the object makes the browser call back into the class's Allocate before this
// constructor ends. A null result is tolerated, and GetScriptableObject tries again.
nsPluginInstance::nsPluginInstance(NPP npp)
    : m_npp(npp),
      m_bInitialized(false),
      m_pWindow(nullptr),
      m_pScriptableObject(NPN_CreateObject(npp, ScriptablePluginObjectClass())) {}

// Gives up only the instance's own reference; script may still hold others, so the object can
// outlive the instance.
nsPluginInstance::~nsPluginInstance() {
    if (m_pScriptableObject != nullptr)
        NPN_ReleaseObject(m_pScriptableObject);
}

NPBool nsPluginInstance::Initialize(NPWindow*) {
    m_bInitialized = true;
    return true;
}

void nsPluginInstance::Shutdown() {
    m_bInitialized = false;
}

NPBool nsPluginInstance::IsInitialized() {
    return m_bInitialized;
}

NPError nsPluginInstance::SetWindow(NPWindow* window) {
    // Only the pointer is kept, so the browser's record must stay valid for as long as paint
    // events arrive.
    m_pWindow = window;
    return NPERR_NO_ERROR;
}

NPError nsPluginInstance::NewStream(NPMIMEType, NPStream*, NPBool, uint16_t*) {
    return NPERR_NO_ERROR;
}

NPError nsPluginInstance::DestroyStream(NPStream*, NPReason) {
    return NPERR_NO_ERROR;
}

void nsPluginInstance::StreamAsFile(NPStream*, const char*) {}

int32_t nsPluginInstance::WriteReady(NPStream*) {
    return kWriteReadySize;
}

int32_t nsPluginInstance::Write(NPStream*, int32_t, int32_t len, void*) {
    // Reports the whole block as consumed, so the browser does not offer the same bytes again.
    return len;
}

void nsPluginInstance::Print(NPPrint*) {}

uint16_t nsPluginInstance::HandleEvent(void* event) {
    if (event == nullptr)
        return 0;
    const NPEvent& e = *static_cast<const NPEvent*>(event);
    switch (e.event) {
        case kWmPaint:
            return Paint(e);
        case kWmKeyDown:
            // A 1000 Hz tone for 100 ms. Beep is synchronous, so the event call returns only after
            // the tone.
            Beep(1000, 100);
            return 1;
        default:
            return 0;
    }
}

uint16_t nsPluginInstance::Paint(const NPEvent& event) {
    if (m_pWindow == nullptr)
        return 1;
    // In a windowless paint event wParam carries the device context and lParam the address of the
    // dirty rectangle, or 0.
    HDC dc = reinterpret_cast<HDC>(event.wParam);
    if (event.lParam == 0) {
        // No dirty rectangle: fill the whole area of the kept window record.
        const NPWindow& w = *m_pWindow;
        RECT area;
        area.left = static_cast<LONG>(w.x);
        area.top = static_cast<LONG>(w.y);
        // x is signed and width unsigned, so the sum is formed in 64 bits: x = -5 and width = 300
        // give a right edge of 295.
        area.right = static_cast<LONG>(static_cast<long long>(w.x) + w.width);
        area.bottom = static_cast<LONG>(static_cast<long long>(w.y) + w.height);
        FillRect(dc, &area, kBackgroundBrush);
    }
    SetTextColor(dc, kTextColour);
    SetTextAlign(dc, TA_CENTER);
    SetBkMode(dc, TRANSPARENT);
    return 1;
}

void nsPluginInstance::URLNotify(const char*, NPReason, void*) {}

NPError nsPluginInstance::GetValue(NPPVariable variable, void* value) {
    // The scriptable object is the only variable answered; value is written through below, so null
    // is refused with it.
    if (variable != NPPVpluginScriptableNPObject || value == nullptr)
        return NPERR_GENERIC_ERROR;
    *static_cast<NPObject**>(value) = GetScriptableObject();
    return NPERR_NO_ERROR;
}

NPError nsPluginInstance::SetValue(NPNVariable, void*) {
    return NPERR_NO_ERROR;
}

NPObject* nsPluginInstance::GetScriptableObject() {
    if (m_pScriptableObject == nullptr)
        m_pScriptableObject = NPN_CreateObject(m_npp, ScriptablePluginObjectClass());
    if (m_pScriptableObject == nullptr)
        return nullptr;
    // The new reference belongs to the caller. The instance keeps its own for the destructor to
    // release.
    return NPN_RetainObject(m_pScriptableObject);
}

nsPluginInstanceBase* CreatePluginInstance(NPP npp) {
    return new (std::nothrow) nsPluginInstance(npp);
}

void DestroyPluginInstance(nsPluginInstanceBase* instance) {
    // nsPluginInstance is the only kind there is.
    delete static_cast<nsPluginInstance*>(instance);
}

// The one object page script sees: 8 properties and 22 methods, matched by browser identifier
// and dispatched to the operation object, the USB-key manager or the token queries. The browser
// keeps the reference count in the NPObject header; the object is one allocation (its operation
// object holds about 600 KB of fixed fields).
#pragma once

#include <vector>

#include "npapi/npruntime.h"
#include "operations/implement_csp.h"
#include "ukey/ukey_manager.h"

// The scripting interface in its slot order; every operation fails unless a subclass answers.
class ScriptablePluginObjectBase : public NPObject {
  public:
    ScriptablePluginObjectBase() : NPObject{} {}
    virtual ~ScriptablePluginObjectBase();      // 0
    virtual void Invalidate();                  // 1
    virtual bool HasMethod(NPIdentifier name);  // 2
    virtual bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
                        NPVariant* result);                                                   // 3
    virtual bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result);  // 4
    virtual bool HasProperty(NPIdentifier name);                                              // 5
    virtual bool GetProperty(NPIdentifier name, NPVariant* result);                           // 6
    virtual bool SetProperty(NPIdentifier name, const NPVariant* value);                      // 7
    virtual bool RemoveProperty(NPIdentifier name);                                           // 8
    virtual bool Enumerate(NPIdentifier** identifiers, uint32_t* count);                      // 9
    virtual bool Construct(const NPVariant* args, uint32_t argCount, NPVariant* result);      // 10

    ScriptablePluginObjectBase(const ScriptablePluginObjectBase&) = delete;
    ScriptablePluginObjectBase& operator=(const ScriptablePluginObjectBase&) = delete;
};

class ScriptablePluginObject final : public ScriptablePluginObjectBase {
  public:
    // Constructs the members in order, then fills the identifier tables.
    ScriptablePluginObject();
    ~ScriptablePluginObject() override;

    bool HasMethod(NPIdentifier name) override;
    bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
                NPVariant* result) override;
    bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) override;
    bool HasProperty(NPIdentifier name) override;
    bool GetProperty(NPIdentifier name, NPVariant* result) override;
    bool SetProperty(NPIdentifier name, const NPVariant* value) override;

    // Used through the operation interface, but for SignData's text, which is written into
    // browser memory by the implementation itself.
    CImplement& Implement() { return m_implement; }
    CImplementCSP& Implementation() { return m_implement; }
    CUKeyManager& UKeyManager() { return m_ukeyManager; }

  private:
    CImplementCSP m_implement;
    CUKeyManager m_ukeyManager;
    std::vector<char> m_argument;  // the last value a property was set to, its memory reused
};

// The scripting class handed to NPN_CreateObject: structure version 3, all twelve hooks. No hook
// lets anything thrown inside reach the browser.
NPClass* ScriptablePluginObjectClass();

// What getVersion answers and calling the object itself gives.
inline constexpr const char kPluginVersionText[] = "1.0.0.56";
inline constexpr const char kInvokeDefaultText[] = "default method return val";

// One page object behind one native messaging port: the origin check, the module's instance and
// its scriptable object, the consent state, and the requests of the protocol (README: "Using it
// from a current browser"). Each request is one JSON object with an "op"; each gets one reply
// {"id", "ok": true, "value"} or {"id", "ok": false, "error"}.
#pragma once

#include <memory>
#include <string>

#include <functional>
#include <vector>

#include "bridge/consent.h"
#include "bridge/consent_text.h"
#include "bridge/json.h"
#include "bridge/origins.h"
#include "browser/browser.h"
#include "journal/journal.h"
#include "plugin/object_names.h"

namespace quill::bridge {

class PrivateFile;

struct SessionOptions {
    std::string module;  // the module file beside the host
    std::string mime;
    AllowList allowList;
};

class Session {
  public:
    explicit Session(SessionOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Handles one request and gives the reply (without chunking).
    json::Value Handle(const json::Value& request);

  private:
    json::Value Open(const json::Value& request);
    // Each takes the row of the object's name the page asked for (nullptr: no such name; for
    // Invoke, the object itself).
    json::Value Get(const names::ObjectName& row);
    json::Value Set(const names::ObjectName& row, const json::Value* value);
    json::Value Has(const names::ObjectName* row);
    json::Value Invoke(const names::ObjectName* row, const json::Value* args);
    json::Value FileChunk(const json::Value* data);
    json::Value FileEnd(const std::string* name);

    // A use of a private key (a row with kUsesKey that reaches the plug-in's operation): it is
    // shown to the user, who allows or declines it, run by run when allowed, and recorded in the
    // journal either way. Every use is asked on its own: the prompt shows what this one signs.
    // After the user declined one, the page object's later uses are refused without asking.
    json::Value UseKey(const names::ObjectName& row, const std::vector<NPVariant>& args,
                       const std::function<bool(browser::Variant*)>& run);
    KeyUse Describe(const names::ObjectName& row, const std::vector<NPVariant>& args);
    void Record(const KeyUse& use, const char* outcome, const std::string& why);
    // The failure answer of a use of a key, with text what LastError tells afterwards.
    json::Value Failure(const std::string& text);
    std::string ModuleLastError();
    std::string PluginError(const std::string& what) const;

    SessionOptions options_;
    std::string origin_;
    browser::Browser browser_;
    browser::Instance* instance_ = nullptr;
    NPObject* object_ = nullptr;  // our one reference

    journal::Journal journal_;
    ConsentPrompt prompt_;
    bool declined_ = false;
    int quietRecords_ = 0;  // refusals recorded without the user's say
    // The failure the bridge reported in the module's place: LastError tells it, until the
    // module reports something new.
    std::string bridgeError_;
    std::string moduleErrorAtBridgeError_;

    std::string signData_;  // the text SignData was last set to, as the module keeps it
    // The signing certificate the module last named (base64, as SignCert gives it), and what the
    // prompt shows of it.
    std::string signCert_;
    bool signCertRead_ = false;
    CertSummary signCertSummary_;

    std::unique_ptr<PrivateFile> file_;  // the page's file, as it arrives and until signed
    bool fileReady_ = false;
    std::string fileName_;    // as the page names it
    std::string fileSha256_;  // of the finished file's bytes
};

}  // namespace quill::bridge

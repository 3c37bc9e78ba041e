// One page object behind one native messaging port: the origin check, the module's instance and
// its scriptable object, the consent state, and the requests of the protocol (README: "Using it
// from a current browser"). Each request is one JSON object with an "op"; each gets one reply
// {"id", "ok": true, "value"} or {"id", "ok": false, "error"}.
#pragma once

#include <memory>
#include <string>

#include "bridge/json.h"
#include "bridge/origins.h"
#include "browser/browser.h"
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
    json::Value FileEnd();

    // True when the call may go on; asks the user the first time.
    bool Consented();
    // The result a refused operation gives, and what LastError says after it.
    void Refuse(const std::string& context);
    std::string PluginError(const std::string& what) const;

    SessionOptions options_;
    std::string origin_;
    browser::Browser browser_;
    browser::Instance* instance_ = nullptr;
    NPObject* object_ = nullptr;  // our one reference

    enum class Consent { kUnasked, kGranted, kRefused } consent_ = Consent::kUnasked;
    // After a refusal LastError tells it, until the module reports something new.
    std::string refusalError_;
    std::string moduleErrorAtRefusal_;

    std::unique_ptr<PrivateFile> file_;  // the page's file, as it arrives and until signed
    bool fileReady_ = false;
};

}  // namespace quill::bridge

// The requests of one page object.
#include "bridge/session.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "bridge/base64.h"
#include "bridge/consent.h"
#include "bridge/system.h"
#include "plugin/object_names.h"

namespace quill::bridge {

namespace {

// A page's file may not grow past this (it is written to disk as it arrives).
constexpr size_t kMaxFileBytes = 256u << 20;

using names::FindObjectName;
using names::NameKind;
using names::ObjectName;

// Whether a use of the row needs the user's consent first: it uses or creates a private key, and
// with argCount arguments it reaches the plug-in's operation.
bool NeedsConsent(const ObjectName& row, size_t argCount) {
    return (row.flags & names::kUsesKey) != 0 && names::Runs(row, argCount);
}

// The failing step a refusal reports: the signing step where the plug-in has a cancel path.
std::string RefusalContext(const ObjectName& row) {
    if (row.kind == NameKind::kProperty || std::string_view(row.name) == "getSignData")
        return "CSPSignData";
    return row.name;
}

json::Value Ok() {
    json::Value v = json::Value::Object();
    v.Set("ok", json::Value::Bool(true));
    return v;
}

json::Value Fail(const std::string& error) {
    json::Value v = json::Value::Object();
    v.Set("ok", json::Value::Bool(false));
    v.Set("error", json::Value::String(json::ToUtf8(error)));
    return v;
}

// A value as page script sees the variant: void leaves "value" out.
bool FromVariant(const NPVariant& variant, json::Value* reply, std::string* error) {
    switch (variant.type) {
        case NPVariantType_Void:
            return true;
        case NPVariantType_Null:
            reply->Set("value", json::Value());
            return true;
        case NPVariantType_Bool:
            reply->Set("value", json::Value::Bool(variant.value.boolValue));
            return true;
        case NPVariantType_Int32:
            reply->Set("value", json::Value::Number(variant.value.intValue));
            return true;
        case NPVariantType_Double:
            reply->Set("value", json::Value::Number(variant.value.doubleValue));
            return true;
        case NPVariantType_String: {
            const NPString& s = variant.value.stringValue;
            std::string_view bytes(s.UTF8Characters != nullptr ? s.UTF8Characters : "",
                                   s.UTF8Length);
            if (json::IsUtf8(bytes)) {
                reply->Set("value", json::Value::String(std::string(bytes)));
            } else {
                // The browsers would turn such bytes into U+FFFD; the page gets them intact
                // instead.
                json::Value wrapped = json::Value::Object();
                wrapped.Set("bytes", json::Value::String(Base64Encode(bytes)));
                reply->Set("value", std::move(wrapped));
            }
            return true;
        }
        case NPVariantType_Object:
            *error = "the plug-in answered an object, which cannot cross to the page";
            return false;
    }
    *error = "the plug-in answered a value of unknown type";
    return false;
}

// A page value as the browser hands it to the plug-in: whole numbers in the Int32 range as Int32,
// other numbers as Double, {"bytes"} as the string of those bytes, {"void": true} as void.
bool ToVariant(const json::Value& value, browser::Variant* out, std::string* error) {
    switch (value.type()) {
        case json::Value::Type::Null:
            *out = browser::Variant::Null();
            return true;
        case json::Value::Type::Bool:
            *out = browser::Variant::Bool(value.boolean());
            return true;
        case json::Value::Type::Number: {
            double n = value.number();
            if (n == std::trunc(n) && n >= -2147483648.0 && n <= 2147483647.0 &&
                !(n == 0 && std::signbit(n))) {
                *out = browser::Variant::Int32(static_cast<int32_t>(n));
            } else {
                *out = browser::Variant::Double(n);
            }
            return true;
        }
        case json::Value::Type::String:
            *out = browser::Variant::String(value.str());
            return true;
        case json::Value::Type::Object: {
            const json::Value* bytes = value.Find("bytes");
            const json::Value* isVoid = value.Find("void");
            std::string decoded;
            if (bytes != nullptr && bytes->isString() && value.members().size() == 1 &&
                Base64Decode(bytes->str(), &decoded)) {
                *out = browser::Variant::String(decoded);
                return true;
            }
            if (isVoid != nullptr && isVoid->isBool() && isVoid->boolean() &&
                value.members().size() == 1) {
                *out = browser::Variant::Void();
                return true;
            }
            *error = "an object cannot pass to the plug-in";
            return false;
        }
        case json::Value::Type::Array:
            *error = "an array cannot pass to the plug-in";
            return false;
    }
    *error = "a value of unknown type";
    return false;
}

const std::string* StringMember(const json::Value& request, const char* key) {
    const json::Value* v = request.Find(key);
    return v != nullptr && v->isString() ? &v->str() : nullptr;
}

}  // namespace

Session::Session(SessionOptions options) : options_(std::move(options)) {}

Session::~Session() {
    if (object_ != nullptr)
        browser::ReleaseObject(object_);
    object_ = nullptr;
    if (instance_ != nullptr)
        browser_.Destroy(instance_);
    // The browser shuts the module down; the page's file goes with file_.
}

json::Value Session::Handle(const json::Value& request) {
    json::Value reply;
    const std::string* op = StringMember(request, "op");
    browser::Recorded().exceptions.clear();
    if (op == nullptr) {
        reply = Fail("bad request: no \"op\"");
    } else if (*op == "open") {
        reply = Open(request);
    } else if (object_ == nullptr) {
        reply = Fail("no page object yet: the first request must be \"open\"");
    } else if (*op == "invokeDefault") {
        reply = Invoke(nullptr, request.Find("args"));
    } else if (*op == "fileChunk") {
        reply = FileChunk(request.Find("data"));
    } else if (*op == "fileEnd") {
        reply = FileEnd();
    } else {
        const std::string* name = StringMember(request, "name");
        if (*op != "get" && *op != "set" && *op != "has" && *op != "invoke") {
            reply = Fail("bad request: unknown op \"" + *op + "\"");
        } else if (name == nullptr) {
            reply = Fail("bad request: \"" + *op + "\" needs a \"name\"");
        } else {
            // Only the object's own names pass, exactly as they stand; the module is handed the
            // table's spelling, never the page's bytes.
            const ObjectName* row = FindObjectName(*name);
            NameKind wanted = *op == "invoke" ? NameKind::kMethod : NameKind::kProperty;
            if (*op == "has") {
                reply = Has(row);
            } else if (row == nullptr || row->kind != wanted) {
                reply = Fail(std::string("no ") +
                             (wanted == NameKind::kMethod ? "method" : "property") +
                             " of the object has that name");
            } else if (*op == "get") {
                reply = Get(*row);
            } else if (*op == "set") {
                reply = Set(*row, request.Find("value"));
            } else {
                reply = Invoke(row, request.Find("args"));
            }
        }
    }
    const json::Value* id = request.Find("id");
    json::Value framed = json::Value::Object();
    framed.Set("id", id != nullptr && (id->isNumber() || id->isString()) ? *id : json::Value());
    for (const auto& m : reply.members())
        framed.Set(m.first, m.second);
    return framed;
}

json::Value Session::Open(const json::Value& request) {
    if (object_ != nullptr)
        return Fail("the page object is open already");
    const std::string* origin = StringMember(request, "origin");
    if (origin == nullptr)
        return Fail("bad request: \"open\" needs the page's \"origin\"");
    // The origin is checked before anything of the module runs.
    if (!options_.allowList.Allows(*origin))
        return Fail("origin not allowed: " + *origin);
    origin_ = CanonicalOrigin(*origin);
    if (!browser_.Load(options_.module))
        return Fail(browser_.error());
    NPError err = browser_.Start();
    if (err != NPERR_NO_ERROR)
        return Fail("the module refused to start (error " + std::to_string(err) + ")");
    instance_ = browser_.New(options_.mime, &err);
    if (instance_ == nullptr)
        return Fail("the module refused the object (error " + std::to_string(err) + ")");
    instance_->SetWindow();
    object_ = instance_->GetScriptableObject(&err);
    if (object_ == nullptr)
        return Fail("the module gave no scriptable object (error " + std::to_string(err) + ")");
    return Ok();
}

std::string Session::PluginError(const std::string& what) const {
    const auto& exceptions = browser::Recorded().exceptions;
    if (!exceptions.empty())
        return exceptions.back();
    return what + " failed on the plug-in object";
}

bool Session::Consented() {
    if (consent_ == Consent::kUnasked) {
        std::string error;
        Answer answer = AskConsent(origin_, &error);
        if (answer == Answer::kNoPrompt) {
            std::fprintf(stderr, "quillmark-bridge: no consent prompt: %s\n", error.c_str());
            return false;  // refused this time, asked again next time
        }
        consent_ = answer == Answer::kYes ? Consent::kGranted : Consent::kRefused;
    }
    return consent_ == Consent::kGranted;
}

void Session::Refuse(const std::string& context) {
    refusalError_ = context + ", User Cancel";
    browser::Variant text;
    browser_.Invoke(instance_, object_, "LastError", {}, &text);
    moduleErrorAtRefusal_ = text.str();
}

json::Value Session::Get(const ObjectName& row) {
    const std::string name = row.name;
    if (NeedsConsent(row, 0) && !Consented()) {
        Refuse(RefusalContext(row));
        json::Value reply = Ok();
        reply.Set("value", json::Value::String("E:1000"));
        return reply;
    }
    browser::Variant result;
    bool ok = browser_.GetProperty(instance_, object_, name.c_str(), &result);
    if (name == "SignFile") {
        // The page's file is signed once; its copy goes now.
        file_.reset();
        fileReady_ = false;
    }
    if (!ok)
        return Fail(PluginError("reading " + name));
    json::Value reply = Ok();
    std::string error;
    if (!FromVariant(result.get(), &reply, &error))
        return Fail(error);
    return reply;
}

json::Value Session::Set(const ObjectName& row, const json::Value* value) {
    const std::string name = row.name;
    if (name == "SignFile") {
        return Fail(
            "SignFile takes a file the user chose (a File or Blob given to the page library), "
            "not a path written by the page");
    }
    browser::Variant variant;
    std::string error;
    if (value != nullptr && !ToVariant(*value, &variant, &error))
        return Fail("setting " + name + ": " + error);
    if (!browser_.SetProperty(instance_, object_, name.c_str(), variant.get()))
        return Fail(PluginError("setting " + name));
    return Ok();
}

json::Value Session::Has(const ObjectName* row) {
    // A name outside the table is no name of the object: the module is not asked.
    bool property = row != nullptr && browser_.HasProperty(instance_, object_, row->name);
    bool method = row != nullptr && browser_.HasMethod(instance_, object_, row->name);
    json::Value reply = Ok();
    reply.Set("value", json::Value::Bool(property || method));
    reply.Set("property", json::Value::Bool(property));
    reply.Set("method", json::Value::Bool(method));
    return reply;
}

json::Value Session::Invoke(const ObjectName* row, const json::Value* args) {
    std::vector<browser::Variant> variants;
    if (args != nullptr && !args->isArray())
        return Fail("bad request: \"args\" must be an array");
    if (args != nullptr) {
        for (size_t i = 0; i < args->items().size(); ++i) {
            browser::Variant v;
            std::string error;
            if (!ToVariant(args->items()[i], &v, &error))
                return Fail("argument " + std::to_string(i + 1) + ": " + error);
            variants.push_back(std::move(v));
        }
    }
    std::vector<NPVariant> plain;
    for (const auto& v : variants)
        plain.push_back(v.get());

    if (row != nullptr && NeedsConsent(*row, plain.size()) && !Consented()) {
        Refuse(RefusalContext(*row));
        json::Value reply = Ok();
        if (row->result == names::NameResult::kText)  // a void method answers no value
            reply.Set("value", json::Value::String("E:1000"));
        return reply;
    }

    const std::string name = row != nullptr ? row->name : "";
    browser::Variant result;
    bool ok = row != nullptr ? browser_.Invoke(instance_, object_, row->name, plain, &result)
                             : browser_.InvokeDefault(instance_, object_, plain, &result);
    if (!ok)
        return Fail(PluginError(row != nullptr ? "calling " + name : "calling the object"));
    if (name == "LastError" && !refusalError_.empty()) {
        if (result.str() == moduleErrorAtRefusal_)
            result = browser::Variant::String(refusalError_);
        else
            refusalError_.clear();  // the module has reported since
    }
    json::Value reply = Ok();
    std::string error;
    if (!FromVariant(result.get(), &reply, &error))
        return Fail(error);
    return reply;
}

json::Value Session::FileChunk(const json::Value* data) {
    std::string bytes;
    if (data == nullptr || !data->isString() || !Base64Decode(data->str(), &bytes))
        return Fail("bad request: \"fileChunk\" needs base64 \"data\"");
    if (file_ == nullptr || fileReady_) {
        std::string error;
        file_ = PrivateFile::Create(&error);
        fileReady_ = false;
        if (file_ == nullptr)
            return Fail(error);
    }
    if (file_->size() + bytes.size() > kMaxFileBytes) {
        file_.reset();
        return Fail("the file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    if (!file_->Append(bytes)) {
        file_.reset();
        return Fail("cannot write the file's copy");
    }
    return Ok();
}

json::Value Session::FileEnd() {
    if (file_ == nullptr || fileReady_) {
        // An empty file: no chunk came.
        std::string error;
        file_ = PrivateFile::Create(&error);
        if (file_ == nullptr)
            return Fail(error);
    }
    if (!file_->Finish()) {
        file_.reset();
        return Fail("cannot write the file's copy");
    }
    fileReady_ = true;
    browser::Variant path = browser::Variant::String(file_->Path());
    if (!browser_.SetProperty(instance_, object_, "SignFile", path.get()))
        return Fail(PluginError("setting SignFile"));
    return Ok();
}

}  // namespace quill::bridge

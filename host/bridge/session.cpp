// The requests of one page object.
#include "bridge/session.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "bridge/consent.h"
#include "bridge/crypto.h"
#include "bridge/system.h"
#include "plugin/object_names.h"
#include "quill_base64.h"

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

// The refusals a page object records at most (see Record).
constexpr int kMaxQuietRecords = 16;

// What LastError tells after a prompt that could not be shown: not the user's no.
const char kNoPrompt[] = "No consent prompt could be shown";
// What the user can do about an error of the setup, named in the error itself.
const char kDoctorHint[] = " (quillcert doctor checks the installation and says what to do)";
const char kAllowHint[] =
    " (the user allows a site with quillcert origins add ORIGIN; quillcert doctor checks the "
    "lists)";

// The module's text of a string argument: up to its first zero byte ("" for another type).
std::string TextArg(const std::vector<NPVariant>& args, size_t i) {
    if (i >= args.size() || args[i].type != NPVariantType_String)
        return std::string();
    const NPString& s = args[i].value.stringValue;
    std::string text(s.UTF8Characters != nullptr ? s.UTF8Characters : "", s.UTF8Length);
    return text.substr(0, text.find('\0'));
}

// A number argument as the module reads it: numbers only, cut toward zero; else fallback.
int NumberArg(const std::vector<NPVariant>& args, size_t i, int fallback) {
    if (i >= args.size())
        return fallback;
    if (args[i].type == NPVariantType_Int32)
        return args[i].value.intValue;
    double d = args[i].type == NPVariantType_Double ? args[i].value.doubleValue : std::nan("");
    if (std::isnan(d))
        return fallback;
    return d <= -2147483648.0 ? INT32_MIN : d >= 2147483647.0 ? INT32_MAX : static_cast<int>(d);
}

// An index argument as the module reads it: a number cut toward zero or a decimal string read
// as far as it has digits, anything else 0; the low 16 bits, signed.
int IndexArg(const std::vector<NPVariant>& args, size_t i) {
    long long n = 0;
    if (i < args.size() && args[i].type == NPVariantType_String) {
        n = std::strtoll(TextArg(args, i).c_str(), nullptr, 10);
    } else if (i < args.size() && args[i].type == NPVariantType_Double) {
        double d = args[i].value.doubleValue;
        n = std::isfinite(d) ? static_cast<long long>(std::fmod(std::trunc(d), 65536.0)) : 0;
    } else {
        n = NumberArg(args, i, 0);
    }
    return static_cast<int16_t>(static_cast<uint16_t>(n & 0xFFFF));
}

// A certificate in base64 as the module gives and takes it (line breaks allowed).
bool CertificateOf(const std::string& base64, CertSummary* summary) {
    std::string text, der;
    for (char c : base64) {
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            text.push_back(c);
    }
    return base64::DecodeStrict(text, &der) && SummarizeCertificate(der, summary);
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
                wrapped.Set("bytes",
                            json::Value::String(base64::Encode(bytes.data(), bytes.size())));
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
                base64::DecodeStrict(bytes->str(), &decoded)) {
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

// The pointer refers into the request, so it is good only while the request lives. A missing
// member and one of another type both give null.
const std::string* StringMember(const json::Value& request, const char* key) {
    const json::Value* v = request.Find(key);
    return v != nullptr && v->isString() ? &v->str() : nullptr;
}

}  // namespace

Session::Session(SessionOptions options) : options_(std::move(options)), journal_(UserHome()) {}

Session::~Session() {
    // The object's reference is given back while its instance still exists, and the instance is
    // destroyed after that. Both tests are needed because a session may end without a successful
    // "open".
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
        reply = FileEnd(StringMember(request, "name"));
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
                if (*op != "set") {
                    // A page that reads or calls what is no name of the object (a name with a
                    // zero byte after it, say) is up to no good: the user can see it.
                    KeyUse use;
                    use.origin = origin_;
                    use.method = Printable(*name, 64);
                    Record(use, journal::kOutcomeRefused, "not a name of the object");
                }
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
    for (auto& m : reply.TakeMembers())
        framed.Set(std::move(m.first), std::move(m.second));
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
        return Fail("origin not allowed: " + *origin + kAllowHint);
    origin_ = CanonicalOrigin(*origin);
    if (!browser_.Load(options_.module))
        return Fail(browser_.error() + kDoctorHint);
    NPError err = browser_.Start();
    if (err != NPERR_NO_ERROR)
        return Fail("the module refused to start (error " + std::to_string(err) + ")" +
                    kDoctorHint);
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
    // The last exception recorded during this request wins; the general text serves when the
    // plug-in failed without raising one.
    if (!exceptions.empty())
        return exceptions.back();
    return what + " failed on the plug-in object";
}

std::string Session::ModuleLastError() {
    browser::Variant text;
    browser_.Invoke(instance_, object_, "LastError", {}, &text);
    return text.str();
}

json::Value Session::Failure(const std::string& text) {
    bridgeError_ = text;
    moduleErrorAtBridgeError_ = ModuleLastError();
    // Every use of a key that did not happen answers the failure text, the PIN change too (it
    // answers nothing only when the key's PIN was changed), so a page cannot read a refusal as
    // success.
    json::Value reply = Ok();
    reply.Set("value", json::Value::String("E:1000"));
    return reply;
}

KeyUse Session::Describe(const ObjectName& row, const std::vector<NPVariant>& args) {
    KeyUse use;
    use.origin = origin_;
    use.method = row.name;
    const std::string_view name = row.name;
    bool signs = true;
    if (name == "SignFile") {
        use.action = KeyUse::Action::kSignFile;
        use.fileName = fileName_;
        use.fileSize = file_ != nullptr ? file_->size() : 0;
        use.sha256 = fileSha256_;
    } else if (name == "SignData" || name == "Signature" || name == "getSignData" ||
               name == "PKCS7Data") {
        use.action = name == "PKCS7Data" ? KeyUse::Action::kSignMessage : KeyUse::Action::kSignText;
        use.text = signData_;
        use.sha256 = Sha256Hex(signData_);
    } else {
        signs = false;
        if (name == "CreateX509ReqData") {
            use.action = KeyUse::Action::kKeyRequest;
            use.provider = TextArg(args, 0);
            use.container = TextArg(args, 1);
            use.keySpec = NumberArg(args, 2, 1);
            use.keyType = NumberArg(args, 3, 0);
            use.subject = TextArg(args, 4);
        } else if (name == "ImportCertData") {
            use.action = KeyUse::Action::kImportCert;
            use.haveCert = CertificateOf(TextArg(args, 0), &use.cert);
        } else if (name == "ChangeUKeyPin") {
            use.action = KeyUse::Action::kChangePin;
            use.keyIndex = IndexArg(args, 0);
            browser::Variant serial;
            browser::Variant index = browser::Variant::Int32(use.keyIndex);
            if (browser_.Invoke(instance_, object_, "GetUKeySN", {index.get()}, &serial))
                use.keySerial = serial.str();
        } else {
            use.action = KeyUse::Action::kOther;
        }
    }
    if (signs) {
        // The certificate the operation signs with, as the module finds it.
        browser::Variant cert;
        if (browser_.Invoke(instance_, object_, "SignCert", {}, &cert)) {
            // The module is asked every time (the page may have chosen another certificate);
            // what is read from the same certificate is read once.
            if (cert.str() != signCert_) {
                signCert_ = cert.str();
                signCertRead_ = CertificateOf(signCert_, &signCertSummary_);
            }
            use.haveCert = signCertRead_;
            if (use.haveCert)
                use.cert = signCertSummary_;
        }
        if (!use.haveCert) {
            browser::Variant cn;
            if (browser_.GetProperty(instance_, object_, "CN", &cn))
                use.certWanted = cn.str();
        }
    }
    return use;
}

void Session::Record(const KeyUse& use, const char* outcome, const std::string& why) {
    // Refusals need nothing of the user, so a page could make any number of them and push the
    // records of real uses out of the bounded journal: a page object records only its first few.
    bool quiet = std::string_view(outcome) == journal::kOutcomeRefused ||
                 std::string_view(outcome) == journal::kOutcomeNotAsked;
    if (quiet && ++quietRecords_ > kMaxQuietRecords)
        return;
    journal::Record r;
    r.origin = use.origin;
    r.method = use.method;
    r.outcome = outcome;
    r.serial = use.haveCert ? use.cert.serial : use.certWanted;
    r.subject = use.haveCert ? use.cert.subject : use.subject;
    r.sha256 = use.sha256;
    switch (use.action) {
        case KeyUse::Action::kSignFile:
            r.detail = "file \"" + use.fileName + "\", " + std::to_string(use.fileSize) + " bytes";
            break;
        case KeyUse::Action::kKeyRequest:
            r.detail = "container \"" + use.container + "\" of \"" + use.provider + "\"";
            break;
        case KeyUse::Action::kChangePin:
            r.detail = "USB key " + std::to_string(use.keyIndex) +
                       (use.keySerial.empty() ? "" : " (" + use.keySerial + ")");
            break;
        default:
            break;
    }
    if (!why.empty())
        r.detail += (r.detail.empty() ? "" : "; ") + why;
    if (quiet && quietRecords_ == kMaxQuietRecords)
        r.detail += (r.detail.empty() ? "" : "; ") +
                    std::string("this page's later refusals are not recorded");
    std::string error;
    if (!journal_.Append(std::move(r), &error))
        std::fprintf(stderr, "quillmark-bridge: the journal of key use: %s\n", error.c_str());
}

json::Value Session::UseKey(const ObjectName& row, const std::vector<NPVariant>& args,
                            const std::function<bool(browser::Variant*)>& run) {
    const std::string name = row.name;
    const std::string context = RefusalContext(row);
    const bool signsFile = name == "SignFile";
    if (signsFile && !fileReady_) {
        // The only file signed is one the page gave (fileChunk, fileEnd) since the last one.
        return Failure("SignFile, No file was given to sign");
    }
    std::string why;
    if (!journal_.Ready(&why)) {
        std::fprintf(stderr, "quillmark-bridge: the journal of key use: %s\n", why.c_str());
        return Failure(context + ", The journal of key use cannot be written");
    }
    KeyUse use = Describe(row, args);
    if (declined_) {
        Record(use, journal::kOutcomeRefused, "the user declined an earlier use on this page");
        return Failure(context + ", User Cancel");
    }
    Answer answer = prompt_.Ask(ConsentText(use), &why);
    if (answer == Answer::kNoPrompt) {
        std::fprintf(stderr, "quillmark-bridge: no consent prompt: %s%s\n", why.c_str(),
                     kDoctorHint);
        Record(use, journal::kOutcomeNotAsked, why);
        return Failure(context + ", " + kNoPrompt);
    }
    if (answer == Answer::kNo) {
        declined_ = true;
        Record(use, journal::kOutcomeDeclined, std::string());
        return Failure(context + ", User Cancel");
    }

    browser::Variant result;
    bool ok = run(&result);
    if (signsFile) {
        // The page's file is signed once; its copy goes now.
        file_.reset();
        fileReady_ = false;
    }
    if (!ok) {
        std::string error = PluginError("using " + name);
        Record(use, journal::kOutcomeFailed, error);
        return Fail(error);
    }
    bool failed =
        result.type() == NPVariantType_String &&
        (result.str() == "E:1000" || (name == "ImportCertData" && result.str() != "A:0000"));
    const char* outcome = failed                                   ? journal::kOutcomeFailed
                          : row.result == names::NameResult::kVoid ? journal::kOutcomeAllowed
                                                                   : journal::kOutcomeDone;
    Record(use, outcome, failed ? ModuleLastError() : std::string());
    json::Value reply = Ok();
    std::string error;
    if (!FromVariant(result.get(), &reply, &error))
        return Fail(error);
    return reply;
}

json::Value Session::Get(const ObjectName& row) {
    const std::string name = row.name;
    if (NeedsConsent(row, 0)) {
        return UseKey(row, {}, [&](browser::Variant* result) {
            return browser_.GetProperty(instance_, object_, row.name, result);
        });
    }
    browser::Variant result;
    if (!browser_.GetProperty(instance_, object_, row.name, &result))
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
    if (!browser_.SetProperty(instance_, object_, row.name, variant.get()))
        return Fail(PluginError("setting " + name));
    if (name == "SignData") {
        // The module keeps the text up to its first zero byte.
        std::string text = variant.str();
        signData_ = text.substr(0, text.find('\0'));
    }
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

    if (row != nullptr && NeedsConsent(*row, plain.size())) {
        return UseKey(*row, plain, [&](browser::Variant* result) {
            return browser_.Invoke(instance_, object_, row->name, plain, result);
        });
    }

    const std::string name = row != nullptr ? row->name : "";
    browser::Variant result;
    bool ok = row != nullptr ? browser_.Invoke(instance_, object_, row->name, plain, &result)
                             : browser_.InvokeDefault(instance_, object_, plain, &result);
    if (!ok)
        return Fail(PluginError(row != nullptr ? "calling " + name : "calling the object"));
    if (name == "LastError" && !bridgeError_.empty()) {
        if (result.str() == moduleErrorAtBridgeError_)
            result = browser::Variant::String(bridgeError_);
        else
            bridgeError_.clear();  // the module has reported since
    }
    json::Value reply = Ok();
    std::string error;
    if (!FromVariant(result.get(), &reply, &error))
        return Fail(error);
    return reply;
}

json::Value Session::FileChunk(const json::Value* data) {
    std::string bytes;
    if (data == nullptr || !data->isString() || !base64::DecodeStrict(data->str(), &bytes))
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

json::Value Session::FileEnd(const std::string* name) {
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
    // The hash the prompt shows, of the bytes the module will read: the finished copy cannot
    // change any more.
    Sha256 hash;
    std::vector<char> buffer(1u << 16);
    uint64_t at = 0;
    for (size_t got = 0;; at += got) {
        if (!file_->ReadAt(at, buffer.data(), buffer.size(), &got)) {
            file_.reset();
            return Fail("cannot read the file's copy");
        }
        if (got == 0)
            break;
        hash.Update(std::string_view(buffer.data(), got));
    }
    fileSha256_ = hash.HexDigest();
    if (at != file_->size() || fileSha256_.empty()) {
        file_.reset();
        return Fail("cannot read the file's copy");
    }
    fileName_ = name != nullptr ? name->substr(0, 1024) : std::string();
    browser::Variant path = browser::Variant::String(file_->Path());
    if (!browser_.SetProperty(instance_, object_, "SignFile", path.get())) {
        file_.reset();
        return Fail(PluginError("setting SignFile"));
    }
    fileReady_ = true;
    return Ok();
}

}  // namespace quill::bridge

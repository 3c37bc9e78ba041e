#include "plugin/scriptable_object.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <new>
#include <utility>

#include "report/error_report.h"
#include "report/result_text.h"
#include "plugin/name_tables.h"
#include "plugin/object_names.h"
#include "plugin/variant_conversions.h"
#include "ukey/token_query.h"

// The base: every operation fails.

ScriptablePluginObjectBase::~ScriptablePluginObjectBase() = default;
void ScriptablePluginObjectBase::Invalidate() {}
bool ScriptablePluginObjectBase::HasMethod(NPIdentifier) {
    return false;
}
// Returns false without touching the result, unlike Refuse, which sets it to void.
bool ScriptablePluginObjectBase::Invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*) {
    return false;
}
bool ScriptablePluginObjectBase::InvokeDefault(const NPVariant*, uint32_t, NPVariant*) {
    return false;
}
bool ScriptablePluginObjectBase::HasProperty(NPIdentifier) {
    return false;
}
bool ScriptablePluginObjectBase::GetProperty(NPIdentifier, NPVariant*) {
    return false;
}
bool ScriptablePluginObjectBase::SetProperty(NPIdentifier, const NPVariant*) {
    return false;
}
bool ScriptablePluginObjectBase::RemoveProperty(NPIdentifier) {
    return false;
}
bool ScriptablePluginObjectBase::Enumerate(NPIdentifier**, uint32_t*) {
    return false;
}
bool ScriptablePluginObjectBase::Construct(const NPVariant*, uint32_t, NPVariant*) {
    return false;
}

namespace {

// A call that runs nothing: void result, false.
bool Refuse(NPVariant* result) {
    // Hooks that have no result pass nullptr through here, so VoidResult has to accept a null
    // pointer.
    VoidResult(result);
    return false;
}

// Properties: the getter and setter of each, in table order. Signature has no setter, Charset
// neither (its writes are accepted and ignored, its reads refused).
struct PropertyRow {
    char* (CImplement::*get)();
    void (CImplement::*set)(const char*);
};

// Rows are matched to PropertyIndex by position alone: index 3 is kPropSignature with its null
// setter, index 6 kPropCharset with neither function. Moving a row without its name and enum value
// would connect a name to the wrong accessor.
const PropertyRow kProperties[kPropertyCount] = {
    {&CImplement::GetCN, &CImplement::SetCN},
    {&CImplement::GetSignData, &CImplement::SetSignData},
    {&CImplement::GetIssuerCN, &CImplement::SetIssuerCN},
    {&CImplement::GetSignature, nullptr},
    {&CImplement::GetSignFile, &CImplement::SetSignFile},
    {&CImplement::GetHashAlgorithm, &CImplement::SetHashAlgorithm},
    {nullptr, nullptr},
    {&CImplement::SM2Store, &CImplement::SetSM2Store},
};

// Methods: one row each of the name script calls it by, the exact argument count (or any) and the
// body that converts the arguments, runs the operation and converts its result. Bodies see
// exactly argCount arguments when it is fixed. The names are the pages' own, case included.
using MethodBody = bool (*)(ScriptablePluginObject& object, const NPVariant* args,
                            NPVariant* result);
// Must lie below every real count, because WellFormed uses it as the lower limit for argCount.
constexpr int kAnyCount = -1;
constexpr int kMostArguments = 8;

struct MethodRow {
    const NPUTF8* name;
    int argCount;
    MethodBody run;
};

// The operation is a template argument, so each instantiation is a plain function that fits
// MethodBody. The arguments are ignored, which is why its rows can accept any count.
template <char* (CImplement::*Operation)()>
bool RunOperation(ScriptablePluginObject& object, const NPVariant*, NPVariant* result) {
    return TextResult((object.Implement().*Operation)(), result);
}

// Reads args[0] without a check, so its rows must have a fixed count of 1; Invoke then guarantees
// the element exists. The converted text lives until the operation has returned.
template <char* (CImplement::*Operation)(const char*)>
bool RunTextOperation(ScriptablePluginObject& object, const NPVariant* args, NPVariant* result) {
    UniqueText text = TextArgument(args[0]);
    if (text == nullptr)
        return Refuse(result);
    return TextResult((object.Implement().*Operation)(text.get()), result);
}

bool RunVerifySignature(ScriptablePluginObject& object, const NPVariant* args, NPVariant* result) {
    UniqueText data = TextArgument(args[0]);
    UniqueText signature = TextArgument(args[1]);
    UniqueText certificate = TextArgument(args[2]);
    // All three texts are converted first, and one failure refuses the call, so the verification
    // never sees a null pointer.
    if (data == nullptr || signature == nullptr || certificate == nullptr)
        return Refuse(result);
    return TextResult(
        object.Implement().VerifySignature(data.get(), signature.get(), certificate.get()), result);
}

bool RunCreateX509ReqData(ScriptablePluginObject& object, const NPVariant* args,
                          NPVariant* result) {
    constexpr int kDefaultKeySpec = 1;  // AT_KEYEXCHANGE
    constexpr int kDefaultKeyType = 0;
    UniqueText csp = TextArgument(args[0]);
    UniqueText container = TextArgument(args[1]);
    // The two numbers are given defaults and are not tested afterwards, so only the three texts
    // can make this call fail.
    int keySpec = NumberArgument(args[2], kDefaultKeySpec);
    int keyType = NumberArgument(args[3], kDefaultKeyType);
    UniqueText subject = TextArgument(args[4]);
    if (csp == nullptr || container == nullptr || subject == nullptr)
        return Refuse(result);
    return TextResult(object.Implement().CreateX509ReqData(csp.get(), container.get(), keySpec,
                                                           keyType, subject.get()),
                      result);
}

// GetSignData's text, up to 600 KB, written straight into browser memory rather than built and
// copied.
bool SignDataResult(CImplementCSP& implement, NPVariant* result) {
    if (result == nullptr)  // the operation runs all the same
        return TextResult(implement.GetSignData(), result);
    size_t length = 0;
    char* text = implement.GetSignData(BrowserTextMemory, &length);
    return BrowserTextResult(text, length, result);
}

bool RunGetSignData(ScriptablePluginObject& object, const NPVariant*, NPVariant* result) {
    return SignDataResult(object.Implementation(), result);
}

bool RunLastError(ScriptablePluginObject&, const NPVariant*, NPVariant* result) {
    return TextResult(GetLastErrorText(), result);
}

bool RunGetVersion(ScriptablePluginObject&, const NPVariant*, NPVariant* result) {
    return TextResult(NewText(kPluginVersionText), result);
}

// Token queries: the process's query object; none (no memory) finds no token.
bool RunTokenCount(ScriptablePluginObject&, const NPVariant*, NPVariant* result) {
    CTokenQuery* query = CTokenQuery::Instance();
    // Without a query object the call still succeeds, with a count of 0.
    return Int32Result(query != nullptr ? query->saGetTokenCount() : 0, result);
}

template <char* (CTokenQuery::*Operation)(short)>
bool RunTokenText(ScriptablePluginObject&, const NPVariant* args, NPVariant* result) {
    // IndexArgument writes n only through the pointer, and n is used only when it reports success;
    // otherwise the call is refused before the query object is requested.
    short n = 0;
    if (!IndexArgument(args[0], &n))
        return Refuse(result);
    CTokenQuery* query = CTokenQuery::Instance();
    // A missing query object gives an empty text and not a refusal, so script sees a normal
    // string, in line with a token count of 0.
    return TextResult(query != nullptr ? (query->*Operation)(n) : NewText(""), result);
}

// USB keys.
bool RunSetUKeyVendor(ScriptablePluginObject& object, const NPVariant* args, NPVariant* result) {
    UniqueText xml = TextArgument(args[0]);
    if (xml == nullptr)
        return Refuse(result);
    object.UKeyManager().SetUKeyVendor(xml.get());
    // The operation has no answer of its own: script gets a void result together with true,
    // whereas Refuse pairs the void result with false.
    VoidResult(result);
    return true;
}

bool RunGetUKeyCount(ScriptablePluginObject& object, const NPVariant*, NPVariant* result) {
    return Int32Result(object.UKeyManager().GetUKeyCount(), result);
}

bool RunGetUKeySN(ScriptablePluginObject& object, const NPVariant* args, NPVariant* result) {
    short n = 0;
    if (!IndexArgument(args[0], &n))
        return Refuse(result);
    return TextResult(object.UKeyManager().GetUKeySN(n), result);
}

bool RunGetUKeyCertCount(ScriptablePluginObject& object, const NPVariant* args, NPVariant* result) {
    short n = 0;
    if (!IndexArgument(args[0], &n))
        return Refuse(result);
    return Int32Result(object.UKeyManager().GetUKeyCertCount(n), result);
}

bool RunChangeUKeyPin(ScriptablePluginObject& object, const NPVariant* args, NPVariant* result) {
    short n = 0;
    if (!IndexArgument(args[0], &n))
        return Refuse(result);
    // Void when done, as ever; "E:1000" with the reason in LastError when the key refused.
    if (!object.UKeyManager().ChangeUKeyPin(n))
        return TextResult(FailText(), result);
    VoidResult(result);
    return true;
}

bool RunGetUKeySNByCertSN(ScriptablePluginObject& object, const NPVariant* args,
                          NPVariant* result) {
    UniqueText certSN = TextArgument(args[0]);
    if (certSN == nullptr)
        return Refuse(result);
    return TextResult(object.UKeyManager().GetUKeySNByCertSN(certSN.get()), result);
}

constexpr MethodRow kMethods[] = {
    {"PKCS7Data", kAnyCount, RunOperation<&CImplement::PKCS7Data>},
    {"VerifyPKCS7", 1, RunTextOperation<&CImplement::VerifyPKCS7>},
    {"VerifySignature", 3, RunVerifySignature},
    {"LastError", kAnyCount, RunLastError},
    {"SignCert", kAnyCount, RunOperation<&CImplement::SignCert>},
    {"getCertList", kAnyCount, RunOperation<&CImplement::getCertList>},
    {"getProviderName", kAnyCount, RunOperation<&CImplement::getProviderName>},
    {"getCertInfo", kAnyCount, RunOperation<&CImplement::getCertInfo>},
    {"getVersion", kAnyCount, RunGetVersion},
    {"saGetTokenCount", kAnyCount, RunTokenCount},
    {"saGetTokenSN", 1, RunTokenText<&CTokenQuery::saGetTokenSN>},
    {"saGetTokenCFCAId", 1, RunTokenText<&CTokenQuery::saGetTokenCFCAId>},
    {"SetUKeyVendor", 1, RunSetUKeyVendor},
    {"GetUKeyCount", kAnyCount, RunGetUKeyCount},
    {"GetUKeySN", 1, RunGetUKeySN},
    {"GetUKeyCertCount", 1, RunGetUKeyCertCount},
    {"ChangeUKeyPin", 1, RunChangeUKeyPin},
    {"CreateX509ReqData", 5, RunCreateX509ReqData},
    {"ImportCertData", 1, RunTextOperation<&CImplement::ImportCertData>},
    {"getProviderCertList", 1, RunTextOperation<&CImplement::getProviderCertList>},
    {"GetUKeySNByCertSN", 1, RunGetUKeySNByCertSN},
    {"getSignData", kAnyCount, RunGetSignData},
};

constexpr bool SameName(const char* a, const char* b) {
    // Stops at the first difference or at the end of a, and the final comparison is true only when
    // both texts end together. "GetUKeySN" against "GetUKeySNByCertSN" stops at the terminator
    // against 'B' and gives false.
    while (*a != 0 && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// Every row named, once, with a count script can pass. (Whether a row has a body cannot be asked
// here: the sanitizer build does not let a constant expression compare a function's address.)
constexpr bool WellFormed(const MethodRow* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].name == nullptr || rows[i].name[0] == 0 || rows[i].argCount < kAnyCount ||
            rows[i].argCount > kMostArguments)
            return false;
        // Comparing with the earlier rows only is enough to test each pair once. A doubled name
        // must be excluded because Find returns the first match, so the second row could never be
        // reached.
        for (size_t j = 0; j < i; ++j)
            if (SameName(rows[i].name, rows[j].name))
                return false;
    }
    return true;
}
// Evaluated while compiling, so a bad row stops the build and Invoke needs no such checks at run
// time.
static_assert(WellFormed(kMethods, std::size(kMethods)),
              "a method row is unnamed, doubled or malformed");

// The dispatch is the table of the object's names in its method rows: the same names in the same
// order with the same argument counts.
constexpr bool FollowsNameTable(const MethodRow* rows, size_t count) {
    using quill::names::NameAt;
    using quill::names::NameKind;
    if (count != quill::names::kMethodNameCount)
        return false;
    for (size_t i = 0; i < count; ++i) {
        const quill::names::ObjectName& row = NameAt(NameKind::kMethod, i);
        if (!SameName(rows[i].name, row.name) || rows[i].argCount != row.argCount)
            return false;
    }
    return true;
}
static_assert(kAnyCount == quill::names::kAnyArguments, "two spellings of any count");
static_assert(FollowsNameTable(kMethods, std::size(kMethods)),
              "the method dispatch and the table of the object's names differ");

// Expands the indices 0 to N - 1 into a list of names, copying only the name column of kMethods in
// row order.
template <size_t... I>
constexpr std::array<const NPUTF8*, sizeof...(I)> NamesOf(std::index_sequence<I...>) {
    return {kMethods[I].name...};
}
// Has static storage, so the pointer that kMethodNames takes from it stays valid for the life of
// the module.
constexpr auto kMethodNameArray = NamesOf(std::make_index_sequence<std::size(kMethods)>());

}  // namespace

// The extern declarations in name_tables.h give the two constants here external linkage. Without
// that header a namespace-scope const would be private to this file, and name_tables.cpp could not
// link to them.
const int kMethodCount = static_cast<int>(std::size(kMethods));
const NPUTF8* const* const kMethodNames = kMethodNameArray.data();
// Has one slot per row. The slots are null until FillIdentifierTables runs, and Find matches
// nothing in them before that.
NPIdentifier g_methodIdentifiers[std::size(kMethods)];

namespace {}  // namespace

// Runs for each new object, and the tables are shared by all of them, so a later object writes
// over the same slots.
ScriptablePluginObject::ScriptablePluginObject() {
    FillIdentifierTables();
}

ScriptablePluginObject::~ScriptablePluginObject() = default;

bool ScriptablePluginObject::HasMethod(NPIdentifier name) {
    return FindMethod(name) >= 0;
}

bool ScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                    NPVariant* result) {
    // An unknown name gives -1, which has to be refused before it is used as an index into
    // kMethods.
    int index = FindMethod(name);
    if (index < 0)
        return Refuse(result);
    const MethodRow& row = kMethods[index];
    // The count must match exactly: VerifySignature with 2 or 4 arguments is refused, while
    // getVersion accepts both and ignores them. The bodies index args on the strength of this
    // test.
    if (row.argCount != kAnyCount && argCount != static_cast<uint32_t>(row.argCount))
        return Refuse(result);
    // A positive count without an array would make the bodies dereference null; a null args with a
    // count of 0 is fine.
    if (argCount != 0 && args == nullptr)
        return Refuse(result);
    return row.run(*this, args, result);
}

bool ScriptablePluginObject::InvokeDefault(const NPVariant*, uint32_t, NPVariant* result) {
    return TextResult(NewText(kInvokeDefaultText), result);
}

bool ScriptablePluginObject::HasProperty(NPIdentifier name) {
    return FindProperty(name) >= 0;
}

bool ScriptablePluginObject::GetProperty(NPIdentifier name, NPVariant* result) {
    int index = FindProperty(name);
    if (index < 0 || kProperties[index].get == nullptr)
        return Refuse(result);
    if (index == kPropSignData)
        return SignDataResult(m_implement, result);
    return TextResult((m_implement.*kProperties[index].get)(), result);
}

bool ScriptablePluginObject::SetProperty(NPIdentifier name, const NPVariant* value) {
    int index = FindProperty(name);
    if (index < 0)
        return false;
    if (index == kPropCharset)
        return true;
    void (CImplement::*setter)(const char*) = kProperties[index].set;
    if (setter == nullptr || value == nullptr)
        return false;
    if (index == kPropSignData) {
        // Up to 600 KB: stored from the script's string itself, with no copy of it first.
        std::string_view data;
        if (!StringArgument(*value, &data))
            return false;
        m_implement.SetSignData(data.data(), data.size());
        return true;
    }
    const char* text = TextArgument(*value, &m_argument);
    if (text == nullptr)
        return false;
    (m_implement.*setter)(text);
    return true;
}

// The scripting class. Each hook finds the object around the browser's NPObject header and
// calls the operation of the same name; anything thrown becomes a failure.
namespace {

// static_cast applies the offset between the NPObject part and the whole object, if there is one;
// a reinterpret_cast would not. It is valid only for objects that Allocate made.
ScriptablePluginObjectBase* ObjectOf(NPObject* npobj) {
    return static_cast<ScriptablePluginObjectBase*>(npobj);
}

// Passing result in lets a failure be tidied up: if the body throws after writing part of an
// answer, Refuse sets the result to void again. Hooks without a result pass nullptr.
template <typename Body>
bool Guarded(NPObject* npobj, NPVariant* result, Body&& body) {
    if (npobj == nullptr)
        return Refuse(result);
    try {
        return body(*ObjectOf(npobj));
    } catch (...) {
        return Refuse(result);
    }
}

NPObject* Allocate(NPP, NPClass*) {
    try {
        // Two kinds of failure end as null: no memory, through nothrow, and an exception from the
        // constructor, through the catch. The returned pointer is converted to the NPObject part,
        // the reverse of ObjectOf.
        return new (std::nothrow) ScriptablePluginObject();
    } catch (...) {
        return nullptr;
    }
}

void Deallocate(NPObject* npobj) {
    try {
        // A null npobj stays null through the cast, and deleting null does nothing, so no separate
        // test is needed.
        delete ObjectOf(npobj);
    } catch (...) {
    }
}

void InvalidateHook(NPObject* npobj) {
    // The bool exists only to satisfy Guarded's return type; this hook has nothing to report.
    Guarded(npobj, nullptr, [](ScriptablePluginObjectBase& o) {
        o.Invalidate();
        return true;
    });
}

bool HasMethodHook(NPObject* npobj, NPIdentifier name) {
    return Guarded(npobj, nullptr,
                   [&](ScriptablePluginObjectBase& o) { return o.HasMethod(name); });
}

bool InvokeHook(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                NPVariant* result) {
    // The operation runs inside this call, so capturing the arguments by reference is enough; the
    // lambda is not kept.
    return Guarded(npobj, result, [&](ScriptablePluginObjectBase& o) {
        return o.Invoke(name, args, argCount, result);
    });
}

bool InvokeDefaultHook(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                       NPVariant* result) {
    return Guarded(npobj, result, [&](ScriptablePluginObjectBase& o) {
        return o.InvokeDefault(args, argCount, result);
    });
}

bool HasPropertyHook(NPObject* npobj, NPIdentifier name) {
    // No result variant exists for this question, so an exception or a null object simply reads as
    // "no such property".
    return Guarded(npobj, nullptr,
                   [&](ScriptablePluginObjectBase& o) { return o.HasProperty(name); });
}

bool GetPropertyHook(NPObject* npobj, NPIdentifier name, NPVariant* result) {
    return Guarded(npobj, result,
                   [&](ScriptablePluginObjectBase& o) { return o.GetProperty(name, result); });
}

bool SetPropertyHook(NPObject* npobj, NPIdentifier name, const NPVariant* value) {
    return Guarded(npobj, nullptr,
                   [&](ScriptablePluginObjectBase& o) { return o.SetProperty(name, value); });
}

bool RemovePropertyHook(NPObject* npobj, NPIdentifier name) {
    return Guarded(npobj, nullptr,
                   [&](ScriptablePluginObjectBase& o) { return o.RemoveProperty(name); });
}

bool EnumerateHook(NPObject* npobj, NPIdentifier** identifiers, uint32_t* count) {
    // identifiers and count are handed on as they are; on a refusal they are not written here.
    return Guarded(npobj, nullptr,
                   [&](ScriptablePluginObjectBase& o) { return o.Enumerate(identifiers, count); });
}

bool ConstructHook(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result) {
    return Guarded(npobj, result, [&](ScriptablePluginObjectBase& o) {
        return o.Construct(args, argCount, result);
    });
}

// Filled by position, so the order must follow the fields of NPClass. Allocate and Deallocate form
// a pair: memory obtained with new in one is released with delete in the other. The table is not
// const because the browser interface takes a plain NPClass pointer.
NPClass g_scriptablePluginObjectClass = {
    NP_CLASS_STRUCT_VERSION, Allocate,        Deallocate,         InvalidateHook,
    HasMethodHook,           InvokeHook,      InvokeDefaultHook,  HasPropertyHook,
    GetPropertyHook,         SetPropertyHook, RemovePropertyHook, EnumerateHook,
    ConstructHook,
};

}  // namespace

// Returns the same address on each call; nsPluginInstance passes it to NPN_CreateObject, which
// leads the browser to Allocate.
NPClass* ScriptablePluginObjectClass() {
    return &g_scriptablePluginObjectClass;
}

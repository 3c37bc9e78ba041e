// The scriptable object's names, one row per property and method, in the order of the name
// tables: what script passes, what it gets back and what each use touches. The module's dispatch
// is checked against it at compile time, the bridge takes its consent rule and the names it hands
// the module from it, and the extension's package and the page library are made or checked from
// its rows, so every layer knows the same names. Header only and free of the NPAPI types, so every
// program that speaks for the object can include it.
//
// The rows are read by extension/package.mjs and a test as text: keep one row per line, in the
// form below.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace quill::names {

enum class NameKind { kProperty, kMethod };
enum class NameResult { kText, kInt32, kVoid };

// What a use of the name touches. For a property, reading it (the getter) is the use.
enum NameFlags : unsigned {
    kUsesKey = 1u,       // uses or creates a private key: the user confirms each use
    kAsksPin = 2u,       // may ask the user for a PIN (a USB key's provider asks it)
    kChangesState = 4u,  // changes what is stored: keys, certificates, a PIN
};

// A method whose arguments are not looked at, and may be of any number.
constexpr int kAnyArguments = -1;

struct ObjectName {
    const char* name;
    NameKind kind;
    int argCount;           // methods: the exact count, or kAnyArguments; properties: 0
    const char* arguments;  // the types script passes, in order ("" for none); for a property,
                            // the type it is written with ("" when it cannot be written)
    NameResult result;  // on success; a use of a key that fails or is refused answers the
                        // failure text "E:1000", a void one (the PIN change) included
    unsigned flags;
};

// clang-format off
constexpr ObjectName kObjectNames[] = {
    {"CN", NameKind::kProperty, 0, "text", NameResult::kText, 0},
    {"SignData", NameKind::kProperty, 0, "text", NameResult::kText, kUsesKey | kAsksPin},
    {"IssuerCN", NameKind::kProperty, 0, "text", NameResult::kText, 0},
    {"Signature", NameKind::kProperty, 0, "", NameResult::kText, kUsesKey | kAsksPin},
    {"SignFile", NameKind::kProperty, 0, "text", NameResult::kText, kUsesKey | kAsksPin},
    {"HashAlgorithm", NameKind::kProperty, 0, "text", NameResult::kText, 0},
    {"Charset", NameKind::kProperty, 0, "text", NameResult::kVoid, 0},
    {"SM2Store", NameKind::kProperty, 0, "text", NameResult::kText, 0},
    {"PKCS7Data", NameKind::kMethod, kAnyArguments, "", NameResult::kText, kUsesKey | kAsksPin},
    {"VerifyPKCS7", NameKind::kMethod, 1, "text", NameResult::kText, 0},
    {"VerifySignature", NameKind::kMethod, 3, "text text text", NameResult::kText, 0},
    {"LastError", NameKind::kMethod, kAnyArguments, "", NameResult::kText, 0},
    {"SignCert", NameKind::kMethod, kAnyArguments, "", NameResult::kText, 0},
    {"getCertList", NameKind::kMethod, kAnyArguments, "", NameResult::kText, 0},
    {"getProviderName", NameKind::kMethod, kAnyArguments, "", NameResult::kText, 0},
    {"getCertInfo", NameKind::kMethod, kAnyArguments, "", NameResult::kText, 0},
    {"getVersion", NameKind::kMethod, kAnyArguments, "", NameResult::kText, 0},
    {"saGetTokenCount", NameKind::kMethod, kAnyArguments, "", NameResult::kInt32, 0},
    {"saGetTokenSN", NameKind::kMethod, 1, "index", NameResult::kText, 0},
    {"saGetTokenCFCAId", NameKind::kMethod, 1, "index", NameResult::kText, 0},
    {"SetUKeyVendor", NameKind::kMethod, 1, "text", NameResult::kVoid, 0},
    {"GetUKeyCount", NameKind::kMethod, kAnyArguments, "", NameResult::kInt32, 0},
    {"GetUKeySN", NameKind::kMethod, 1, "index", NameResult::kText, 0},
    {"GetUKeyCertCount", NameKind::kMethod, 1, "index", NameResult::kInt32, 0},
    {"ChangeUKeyPin", NameKind::kMethod, 1, "index", NameResult::kVoid, kUsesKey | kAsksPin | kChangesState},
    {"CreateX509ReqData", NameKind::kMethod, 5, "text text number number text", NameResult::kText, kUsesKey | kAsksPin | kChangesState},
    {"ImportCertData", NameKind::kMethod, 1, "text", NameResult::kText, kUsesKey | kChangesState},
    {"getProviderCertList", NameKind::kMethod, 1, "text", NameResult::kText, 0},
    {"GetUKeySNByCertSN", NameKind::kMethod, 1, "text", NameResult::kText, 0},
    {"getSignData", NameKind::kMethod, kAnyArguments, "", NameResult::kText, kUsesKey | kAsksPin},
};
// clang-format on

constexpr std::size_t kObjectNameCount = std::size(kObjectNames);

constexpr std::size_t CountOf(NameKind kind) {
    std::size_t n = 0;
    for (const ObjectName& row : kObjectNames)
        n += row.kind == kind ? 1 : 0;
    return n;
}
constexpr std::size_t kPropertyNameCount = CountOf(NameKind::kProperty);
constexpr std::size_t kMethodNameCount = CountOf(NameKind::kMethod);

// The row of the index-th name of a kind, in table order (properties and methods are numbered
// apart, as in the module's name tables).
constexpr const ObjectName& NameAt(NameKind kind, std::size_t index) {
    for (const ObjectName& row : kObjectNames) {
        if (row.kind == kind && index-- == 0)
            return row;
    }
    return kObjectNames[0];  // never reached for an index below the kind's count
}

// The row of exactly this name, or nullptr. Exact means byte for byte over the whole view: a
// name with anything after it (a zero byte included), in another case, or cut, is no name.
constexpr const ObjectName* FindObjectName(std::string_view name) {
    for (const ObjectName& row : kObjectNames) {
        if (name == std::string_view(row.name))
            return &row;
    }
    return nullptr;
}

// Whether running the name's use with argCount arguments reaches the plug-in's operation: a
// method with a fixed count runs nothing for another count.
constexpr bool Runs(const ObjectName& row, std::size_t argCount) {
    return row.kind == NameKind::kProperty || row.argCount == kAnyArguments ||
           static_cast<std::size_t>(row.argCount) == argCount;
}

}  // namespace quill::names

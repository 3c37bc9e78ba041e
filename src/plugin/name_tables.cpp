#include "plugin/name_tables.h"

#include <array>
#include <utility>

#include "plugin/browser_funcs.h"
#include "plugin/object_names.h"

namespace {

using quill::names::NameAt;
using quill::names::NameKind;

template <size_t... I>
constexpr std::array<const NPUTF8*, sizeof...(I)> PropertyNamesOf(std::index_sequence<I...>) {
    return {NameAt(NameKind::kProperty, I).name...};
}
constexpr auto kPropertyNameArray = PropertyNamesOf(std::make_index_sequence<kPropertyCount>());

constexpr bool Named(PropertyIndex index, std::string_view name) {
    return name == kPropertyNameArray[index];
}
static_assert(quill::names::kPropertyNameCount == kPropertyCount,
              "the property indexes and the table of names differ");
static_assert(Named(kPropCN, "CN") && Named(kPropSignData, "SignData") &&
                  Named(kPropIssuerCN, "IssuerCN") && Named(kPropSignature, "Signature") &&
                  Named(kPropSignFile, "SignFile") && Named(kPropHashAlgorithm, "HashAlgorithm") &&
                  Named(kPropCharset, "Charset") && Named(kPropSM2Store, "SM2Store"),
              "a property index names another row of the table of names");

}  // namespace

const NPUTF8* const* const kPropertyNames = kPropertyNameArray.data();

NPIdentifier g_propertyIdentifiers[kPropertyCount];

void FillIdentifierTables() {
    // The browser's interface takes the names as non-const pointers to const characters.
    NPN_GetStringIdentifiers(const_cast<const NPUTF8**>(kPropertyNames), kPropertyCount,
                             g_propertyIdentifiers);
    NPN_GetStringIdentifiers(const_cast<const NPUTF8**>(kMethodNames), kMethodCount,
                             g_methodIdentifiers);
}

namespace {

int Find(const NPIdentifier* table, int count, NPIdentifier name) {
    // Slots are null when the browser could not supply identifiers; without this test a null name
    // would match the first such slot.
    if (name == nullptr)
        return -1;
    for (int i = 0; i < count; ++i) {
        if (table[i] == name)
            return i;
    }
    return -1;
}

}  // namespace

int FindProperty(NPIdentifier name) {
    return Find(g_propertyIdentifiers, kPropertyCount, name);
}

int FindMethod(NPIdentifier name) {
    return Find(g_methodIdentifiers, kMethodCount, name);
}

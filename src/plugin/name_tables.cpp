/*
 * Translates the scriptable object's names into browser identifiers and finds an identifier's
 * position again by linear search. FillIdentifierTables has to run before a lookup can succeed.
 */
#include "plugin/name_tables.h"

#include "plugin/browser_funcs.h"

// Positions must follow PropertyIndex, because the index found here also selects the row in
// kProperties.
const NPUTF8* const kPropertyNames[kPropertyCount] = {
    "CN", "SignData", "IssuerCN", "Signature", "SignFile", "HashAlgorithm", "Charset", "SM2Store",
};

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

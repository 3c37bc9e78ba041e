// The fixed property and method names of the scriptable object, in their order, and the two
// process-wide tables of their browser identifiers.
#pragma once

#include <cstddef>

#include "npapi/npruntime.h"

enum PropertyIndex {
    kPropCN,
    kPropSignData,
    kPropIssuerCN,
    kPropSignature,
    kPropSignFile,
    kPropHashAlgorithm,
    kPropCharset,
    kPropSM2Store,
    kPropertyCount
};

// The property names, from the table of the object's names (plugin/object_names.h).
extern const NPUTF8* const* const kPropertyNames;  // kPropertyCount of them

// The methods: their names, argument counts and bodies are one table, beside the bodies in
// scriptable_object.cpp; these are its names in its order.
extern const int kMethodCount;
extern const NPUTF8* const* const kMethodNames;

// Filled again at every construction of a scriptable object; the browser gives the same
// identifier for the same name, so they change only the first time.
extern NPIdentifier g_propertyIdentifiers[kPropertyCount];
extern NPIdentifier g_methodIdentifiers[];  // kMethodCount of them

// Asks the browser for the identifiers of all names (properties first).
void FillIdentifierTables();

// The index of name in the property or method table, or -1. Matching is by identifier, so it is
// as case-sensitive as the browser's identifiers are.
int FindProperty(NPIdentifier name);
int FindMethod(NPIdentifier name);

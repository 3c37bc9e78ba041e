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

enum MethodIndex {
    kMethodPKCS7Data,
    kMethodVerifyPKCS7,
    kMethodVerifySignature,
    kMethodLastError,
    kMethodSignCert,
    kMethodGetCertList,
    kMethodGetProviderName,
    kMethodGetCertInfo,
    kMethodGetVersion,
    kMethodSaGetTokenCount,
    kMethodSaGetTokenSN,
    kMethodSaGetTokenCFCAId,
    kMethodSetUKeyVendor,
    kMethodGetUKeyCount,
    kMethodGetUKeySN,
    kMethodGetUKeyCertCount,
    kMethodChangeUKeyPin,
    kMethodCreateX509ReqData,
    kMethodImportCertData,
    kMethodGetProviderCertList,
    kMethodGetUKeySNByCertSN,
    kMethodGetSignData,
    kMethodCount
};

extern const NPUTF8* const kPropertyNames[kPropertyCount];
extern const NPUTF8* const kMethodNames[kMethodCount];

// Filled again at every construction of a scriptable object; the browser gives the same
// identifier for the same name, so they change only the first time.
extern NPIdentifier g_propertyIdentifiers[kPropertyCount];
extern NPIdentifier g_methodIdentifiers[kMethodCount];

// Asks the browser for the identifiers of all names (properties first).
void FillIdentifierTables();

// The index of name in the property or method table, or -1. Matching is by identifier, so it is
// as case-sensitive as the browser's identifiers are.
int FindProperty(NPIdentifier name);
int FindMethod(NPIdentifier name);

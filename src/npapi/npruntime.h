// Our declarations of the NPAPI scripting interface: identifiers, strings, variants, objects and
// the class description whose hooks the browser calls.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "npapi/npapi.h"

// Lays down the binary contract through which a browser and a plug-in call each other's script
// objects. An object starts with a header pointing to its class, the class is a table of C
// function pointers, and arguments and results travel as tagged variants. Both sides are compiled
// separately, so member order, enum values and sizes must stay as they are.
typedef char NPUTF8;

// The text need not end in a zero byte, so readers must go by UTF8Length and not use strlen.
typedef struct _NPString {
    const NPUTF8* UTF8Characters;
    uint32_t UTF8Length;  // bytes, no terminator counted
} NPString;

// The values run from 0 (Void) to 6 (Object), so a zero-filled variant is Void.
typedef enum {
    NPVariantType_Void,
    NPVariantType_Null,
    NPVariantType_Bool,
    NPVariantType_Int32,
    NPVariantType_Double,
    NPVariantType_String,
    NPVariantType_Object
} NPVariantType;

typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

// The type tells which union member may be read; Void and Null use none of them.
typedef struct _NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
} NPVariant;

// Identifiers are opaque handles issued by the browser, which gives the same name the same handle,
// so they are compared as pointers.
typedef void* NPIdentifier;

typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
// The return value tells whether the call succeeded; the script's value goes back separately
// through result.
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args,
                                           uint32_t argCount, NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name,
                                         const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
// The plug-in allocates the identifier array with the browser's NPN_MemAlloc, because the browser
// frees it.
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                       NPVariant* result);

// Version 2 added enumerate and version 3 construct; the browser uses structVersion to decide
// whether those hooks may be read.
#define NP_CLASS_STRUCT_VERSION 3

struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// The browser-visible header of every scriptable object; the browser keeps the count.
struct NPObject {
    NPClass* _class;
    uint32_t referenceCount;
};

#define NPVARIANT_IS_VOID(v) ((v).type == NPVariantType_Void)
#define NPVARIANT_IS_NULL(v) ((v).type == NPVariantType_Null)
#define NPVARIANT_IS_BOOLEAN(v) ((v).type == NPVariantType_Bool)
// Script numbers may arrive as Int32 or as Double, so code that accepts a number should test for
// both.
#define NPVARIANT_IS_INT32(v) ((v).type == NPVariantType_Int32)
#define NPVARIANT_IS_DOUBLE(v) ((v).type == NPVariantType_Double)
#define NPVARIANT_IS_STRING(v) ((v).type == NPVariantType_String)
#define NPVARIANT_IS_OBJECT(v) ((v).type == NPVariantType_Object)

#ifdef __cplusplus
// A 4-byte type, 4 bytes of padding and the 16-byte NPString, the largest union member, make 24.
static_assert(sizeof(void*) != 8 || sizeof(NPVariant) == 24, "NPVariant is 24 bytes on 64-bit");
static_assert(sizeof(void*) != 8 || sizeof(NPString) == 16, "NPString is 16 bytes on 64-bit");
// A 4-byte version, 4 bytes of padding and 12 pointers of 8 bytes make 104, so an added or dropped
// hook stops a 64-bit build.
static_assert(sizeof(void*) != 8 || sizeof(NPClass) == 104, "NPClass version 3 has 12 hooks");
static_assert(sizeof(void*) != 8 || sizeof(NPObject) == 16, "NPObject header");
#endif

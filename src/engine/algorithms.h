// The hash algorithms the plug-in knows: their script names, their ALG_IDs and the signature
// algorithm identifier that PKCS#7 messages carry for each. SM3 and the SM2 key types are not
// Windows' own identifiers; they are what the SM2 providers use.
#pragma once

#include <cstddef>

#include "quill_ids.h"
#include "util/win32.h"

constexpr ALG_ID CALG_SM3 = quill::ids::kAlgSm3;
// SM2 key pairs for signing (AT_SIGNATURE) and for exchange (AT_KEYEXCHANGE).
constexpr ALG_ID CALG_SM2_SIGN = quill::ids::kAlgSm2Signature;
constexpr ALG_ID CALG_SM2_KEYX = quill::ids::kAlgSm2KeyExchange;

struct CHashAlgorithm {
    const char* name;  // script name, lower case
    ALG_ID algid;
    const char* signatureOid;  // algorithm identifier given to the PKCS#7 signer
};

// In the order the HashAlgorithm property compares names.
inline constexpr CHashAlgorithm kHashAlgorithms[] = {
    {"sha1", CALG_SHA1, "1.2.840.113549.1.1.5"},
    {"sha256", CALG_SHA_256, "1.2.840.113549.1.1.11"},
    {"md5", CALG_MD5, "1.2.840.113549.2.5"},
    {"sm3", CALG_SM3, "1.2.156.10197.1.501"},
};

// The table entry of algid, or nullptr for an identifier outside the table.
inline const CHashAlgorithm* FindHashAlgorithm(ALG_ID algid) {
    for (const CHashAlgorithm& a : kHashAlgorithms)
        if (a.algid == algid)
            return &a;
    return nullptr;
}

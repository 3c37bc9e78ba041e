// Byte-level helpers shared by the key algorithms: CryptoAPI blobs keep numbers least
// significant byte first, OpenSSL and DER most significant first.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "crypt_provider.h"
#include "quill_ids.h"

namespace quill::posix {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The digest of a hash ALG_ID (CALG_MD5, CALG_SHA1, CALG_SHA_256, 0x800F for SM3), fetched once
// per process, or nullptr. Fetching on every hash would cost a provider lookup each time.
const EVP_MD* DigestOf(ALG_ID algId);
constexpr ALG_ID kAlgSm3 = ids::kAlgSm3;

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A BIGNUM parameter of a key ("n", "e", "priv", ...), or nullptr.
Bn KeyBn(const EVP_PKEY* key, const char* name);
// Appends `bn` as exactly `width` bytes, least significant first; false when it does not fit.
bool AppendLittleEndian(const BIGNUM* bn, size_t width, Bytes* out);
// The number held in `width` bytes at `data`, least significant first.
Bn FromLittleEndian(const BYTE* data, size_t width);

// The slot (AT_KEYEXCHANGE or AT_SIGNATURE) a CryptGenKey ALG_ID names for an algorithm whose
// pairs report keyExchange and signature, or 0 if none; and the ALG_ID a slot's pair reports.
inline DWORD KeySlotOf(ALG_ID algId, ALG_ID keyExchange, ALG_ID signature) {
    if (algId == AT_KEYEXCHANGE || algId == keyExchange)
        return AT_KEYEXCHANGE;
    if (algId == AT_SIGNATURE || algId == signature)
        return AT_SIGNATURE;
    return 0;
}
inline ALG_ID SlotAlgIdOf(DWORD keySpec, ALG_ID keyExchange, ALG_ID signature) {
    return keySpec == AT_SIGNATURE ? signature : keyExchange;
}

// BLOBHEADER at the start of a blob.
void AppendBlobHeader(BYTE blobType, ALG_ID algId, Bytes* out);
bool ReadBlobHeader(const BYTE* blob, DWORD size, BYTE* blobType, ALG_ID* algId);

inline void AppendDword(DWORD value, Bytes* out) {
    BYTE bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out->insert(out->end(), bytes, bytes + sizeof value);
}
// A DWORD answer of a GetParam method (KP_ALGID, HP_HASHSIZE, ...), as CryptoAPI writes it.
inline DWORD DwordParam(DWORD v, Bytes* value) {
    value->resize(sizeof v);
    std::memcpy(value->data(), &v, sizeof v);
    return ERROR_SUCCESS;
}
inline DWORD ReadDword(const BYTE* at) {
    DWORD value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace quill::posix

// A built-in OpenSSL provider with one digest, SM3, over our implementation.
#include "sm3_digest.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <new>

#include "sm3.h"

namespace quill::posix {

namespace {

Sm3* Of(void* ctx) {
    return static_cast<Sm3*>(ctx);
}

void* NewContext(void*) {
    // Exceptions must not pass through OpenSSL's C code, so failed allocation is reported as null.
    return new (std::nothrow) Sm3;
}

void FreeContext(void* ctx) {
    if (ctx == nullptr)
        return;
    // A delete expression would release the memory before it could be wiped, so destruction,
    // wiping and release are separate steps. OPENSSL_cleanse is used because a compiler may drop a
    // plain memset on memory about to be freed.
    Of(ctx)->~Sm3();
    OPENSSL_cleanse(ctx, sizeof(Sm3));  // what was hashed may be secret
    ::operator delete(ctx);
}

void* DuplicateContext(void* ctx) {
    // Sm3 holds only arrays and counters, so a member-wise copy is an independent hash that
    // continues from the same point.
    return new (std::nothrow) Sm3(*Of(ctx));
}

int Init(void* ctx, const OSSL_PARAM*) {
    Of(ctx)->Reset();
    return 1;
}

int Update(void* ctx, const unsigned char* data, size_t size) {
    Of(ctx)->Update(data, size);
    return 1;
}

int Final(void* ctx, unsigned char* out, size_t* outSize, size_t room) {
    // Checking before Final matters: Final starts the hash over, so a refusal afterwards would
    // lose the data hashed so far.
    if (room < Sm3::kDigestSize)
        return 0;
    Of(ctx)->Final(out);
    *outSize = Sm3::kDigestSize;
    return 1;
}

int OneShot(void*, const unsigned char* data, size_t size, unsigned char* out, size_t* outSize,
            size_t room) {
    if (room < Sm3::kDigestSize)
        return 0;
    // The hash state lives on the stack inside Digest, so no context is allocated.
    Sm3::Digest(data, size, out);
    *outSize = Sm3::kDigestSize;
    return 1;
}

int GetParams(OSSL_PARAM params[]) {
    // The caller passes an array of the parameters it wants; locate returns null for one it did
    // not ask for, which is skipped rather than treated as an error.
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_BLOCK_SIZE);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, Sm3::kBlockSize) != 1)
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_SIZE);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, Sm3::kDigestSize) != 1)
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_XOF);
    if (p != nullptr && OSSL_PARAM_set_int(p, 0) != 1)
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_ALGID_ABSENT);
    if (p != nullptr && OSSL_PARAM_set_int(p, 0) != 1)
        return 0;
    return 1;
}

// This list must stay in step with what GetParams answers, in names and in types.
const OSSL_PARAM* GettableParams(void*) {
    static const OSSL_PARAM table[] = {
        OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_BLOCK_SIZE, nullptr),
        OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_SIZE, nullptr),
        OSSL_PARAM_int(OSSL_DIGEST_PARAM_XOF, nullptr),
        OSSL_PARAM_int(OSSL_DIGEST_PARAM_ALGID_ABSENT, nullptr),
        OSSL_PARAM_END,
    };
    return table;
}

// OpenSSL's dispatch tables hold every function as void (*)(void).
template <class F>
void (*Entry(F* f))(void) {
    // OpenSSL casts each pointer back to the signature that belongs to its function ID. The cast
    // hides a mismatch from the compiler, so a function's parameters must be checked by hand
    // against its ID.
    return reinterpret_cast<void (*)(void)>(f);
}

const OSSL_DISPATCH kSm3Functions[] = {
    {OSSL_FUNC_DIGEST_NEWCTX, Entry(NewContext)},
    {OSSL_FUNC_DIGEST_FREECTX, Entry(FreeContext)},
    {OSSL_FUNC_DIGEST_DUPCTX, Entry(DuplicateContext)},
    {OSSL_FUNC_DIGEST_INIT, Entry(Init)},
    {OSSL_FUNC_DIGEST_UPDATE, Entry(Update)},
    {OSSL_FUNC_DIGEST_FINAL, Entry(Final)},
    {OSSL_FUNC_DIGEST_DIGEST, Entry(OneShot)},
    {OSSL_FUNC_DIGEST_GET_PARAMS, Entry(GetParams)},
    {OSSL_FUNC_DIGEST_GETTABLE_PARAMS, Entry(GettableParams)},
    {0, nullptr},
};

// Colons separate alternative names, so the digest can be found by name or by object identifier.
// The null entry ends the table.
const OSSL_ALGORITHM kDigests[] = {
    {"SM3:1.2.156.10197.1.401", "provider=quillmark-sm3", kSm3Functions, "SM3"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* Query(void*, int operation, int* noCache) {
    *noCache = 0;
    // Null tells OpenSSL that this provider has no algorithms for the operation, such as ciphers
    // or signatures.
    return operation == OSSL_OP_DIGEST ? kDigests : nullptr;
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, Entry(Query)},
    {0, nullptr},
};

int ProviderInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** providerContext) {
    static int context;  // the provider keeps no state; OpenSSL only wants a pointer
    *out = kProviderFunctions;
    *providerContext = &context;
    return 1;
}

EVP_MD* Fetch() {
    // The context, its provider and the digest live as long as the process.
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr)
        return nullptr;
    // The provider must be registered before it can be loaded by name. Loading one explicitly also
    // keeps OpenSSL from activating its default provider as a fallback in this context, so the
    // fetch below finds this SM3.
    if (OSSL_PROVIDER_add_builtin(context, "quillmark-sm3", ProviderInit) != 1 ||
        OSSL_PROVIDER_load(context, "quillmark-sm3") == nullptr) {
        OSSL_LIB_CTX_free(context);
        return nullptr;
    }
    return EVP_MD_fetch(context, "SM3", nullptr);
}

}  // namespace

const EVP_MD* OurSm3() {
    // Failure is kept as well: if the first Fetch returns null, every later call returns null
    // without another attempt.
    static EVP_MD* const md = Fetch();
    return md;
}

}  // namespace quill::posix

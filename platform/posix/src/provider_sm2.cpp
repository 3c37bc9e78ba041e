// SM2 for "Quillmark SM2 Cryptographic Service Provider": 256-bit key pairs made with ALG_ID
// 0xBE00 (exchange slot) or 0x3E00 (signature slot), SM3 as ALG_ID 0x800F, and signatures over
// SM3(Z || message) with the default distinguishing identifier, given as 64 bytes: r then s, each
// least significant byte first.
//
// Blobs (all numbers least significant byte first):
//   PUBLICKEYBLOB   BLOBHEADER (8) | bit length (4) = 256 | X field (64) | Y field (64)
//   PRIVATEKEYBLOB  the same with bType PRIVATEKEYBLOB, then the private scalar field (64)
// Each field holds its number in its first 32 bytes; the rest is zero.
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>

#include "crypt_internal.h"
#include "crypt_keys.h"
#include "provider_soft.h"

namespace quill::posix {
namespace {

constexpr ALG_ID kSm2KeyExchange = 0xBE00, kSm2Signature = 0x3E00, kSm3 = 0x800F;
constexpr DWORD kBits = 256;
constexpr size_t kScalar = 32, kField = 64;
// 8 + 4 + 2 * 64 = 140 bytes for a public key, and 204 with the scalar field. A signature has no
// such padding: 2 * 32 = 64 bytes.
constexpr size_t kPublicBlobSize = sizeof(BLOBHEADER) + 4 + 2 * kField;
constexpr size_t kPrivateBlobSize = kPublicBlobSize + kField;
constexpr size_t kSignatureSize = 2 * kScalar;

// Runs `body` on a digest context whose key context carries the SM2 distinguishing identifier.
template <class Body>
bool WithSm2Context(EVP_PKEY* key, bool sign, Body&& body) {
    PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
    MdCtx mctx(EVP_MD_CTX_new());
    if (pctx == nullptr || mctx == nullptr ||
        EVP_PKEY_CTX_set1_id(pctx.get(), kSm2DefaultId, sizeof kSm2DefaultId - 1) != 1)
        return false;
    EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
    int ok = sign ? EVP_DigestSignInit(mctx.get(), nullptr, DigestOf(kSm3), nullptr, key)
                  : EVP_DigestVerifyInit(mctx.get(), nullptr, DigestOf(kSm3), nullptr, key);
    bool result = ok == 1 && body(mctx.get());
    mctx.reset();  // before pctx, which it borrows
    return result;
}

class Sm2 final : public SoftAlgorithm {
  public:
    // Takes a slot number or an ALG_ID. 0 means neither and ends as NTE_BAD_ALGID in the context.
    DWORD SlotOfAlgId(ALG_ID algId) const override {
        if (algId == kSm2KeyExchange || algId == AT_KEYEXCHANGE)
            return AT_KEYEXCHANGE;
        if (algId == kSm2Signature || algId == AT_SIGNATURE)
            return AT_SIGNATURE;
        return 0;
    }

    ALG_ID AlgIdOfSlot(DWORD keySpec) const override {
        return keySpec == AT_SIGNATURE ? kSm2Signature : kSm2KeyExchange;
    }

    DWORD Generate(DWORD bits, Pkey* key) const override {
        // The curve fixes the size, so the length from the GenKey flags may be left at 0 or say
        // 256. Others are refused, not rounded.
        if (bits != 0 && bits != kBits)
            return NTE_BAD_DATA;
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
        EVP_PKEY* made = nullptr;
        if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
            EVP_PKEY_generate(ctx.get(), &made) != 1)
            return NTE_FAIL;
        key->reset(made);
        return ERROR_SUCCESS;
    }

    bool Owns(const EVP_PKEY* key) const override { return IsSm2Key(key); }

    DWORD ExportBlob(EVP_PKEY* key, ALG_ID algId, DWORD blobType, Bytes* blob) const override {
        Bn x = KeyBn(key, OSSL_PKEY_PARAM_EC_PUB_X), y = KeyBn(key, OSSL_PKEY_PARAM_EC_PUB_Y);
        if (x == nullptr || y == nullptr)
            return NTE_BAD_KEY;
        blob->clear();
        AppendBlobHeader(static_cast<BYTE>(blobType), algId, blob);
        AppendDword(kBits, blob);
        // The fields are padded to 64 bytes, twice what a coordinate needs. ImportBlob insists
        // that this upper half is zero.
        if (!AppendLittleEndian(x.get(), kField, blob) ||
            !AppendLittleEndian(y.get(), kField, blob))
            return NTE_BAD_KEY;
        if (blobType != PRIVATEKEYBLOB)
            return ERROR_SUCCESS;
        Bn d = KeyBn(key, OSSL_PKEY_PARAM_PRIV_KEY);
        if (d == nullptr || !AppendLittleEndian(d.get(), kField, blob))
            return NTE_BAD_KEY;
        return ERROR_SUCCESS;
    }

    // The length is checked against the type before any field is read, and the result is checked
    // mathematically at the end. Longer blobs are accepted and their tail ignored. `algId` and
    // `isPrivate` may be set even when the import fails.
    DWORD ImportBlob(const BYTE* blob, DWORD size, Pkey* key, ALG_ID* algId,
                     bool* isPrivate) const override {
        BYTE type = 0;
        if (!ReadBlobHeader(blob, size, &type, algId))
            return NTE_BAD_DATA;
        if (type != PUBLICKEYBLOB && type != PRIVATEKEYBLOB)
            return NTE_BAD_TYPE;
        if (*algId != kSm2KeyExchange && *algId != kSm2Signature)
            return NTE_BAD_ALGID;
        *isPrivate = type == PRIVATEKEYBLOB;
        // The size test stands first so that the bit length at offset 8 is not read from a blob
        // too short to have one.
        if (size < (*isPrivate ? kPrivateBlobSize : kPublicBlobSize) ||
            ReadDword(blob + 8) != kBits)
            return NTE_BAD_DATA;
        // Each field must hold a number of at most 32 bytes.
        for (size_t field = 0; field < (*isPrivate ? 3u : 2u); ++field) {
            // Fields start after the header and the bit length: X at 12, Y at 76 and, in a key
            // pair, the scalar at 140. Refusing nonzero upper halves matters because the code
            // below reads just the lower 32 bytes and would silently drop the rest.
            const BYTE* at = blob + 12 + field * kField;
            for (size_t i = kScalar; i < kField; ++i)
                if (at[i] != 0)
                    return NTE_BAD_DATA;
        }
        BYTE point[1 + 2 * kScalar];
        // 0x04 marks an uncompressed point, X then Y, most significant byte first.
        point[0] = 0x04;
        for (size_t i = 0; i < kScalar; ++i) {
            // Turns the byte order round: for i = 0 the top byte of X comes from offset 12 + 31 =
            // 43 and that of Y from 76 + 31 = 107.
            point[1 + i] = blob[12 + kScalar - 1 - i];
            point[1 + kScalar + i] = blob[12 + kField + kScalar - 1 - i];
        }
        // Stays null for a public key. It must live until OSSL_PARAM_BLD_to_param has run, as the
        // builder just points to it.
        Bn d = *isPrivate ? FromLittleEndian(blob + 12 + 2 * kField, kScalar) : nullptr;
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        bool ok =
            build != nullptr &&
            OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
            OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) &&
            (!*isPrivate ||
             (d != nullptr && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, d.get())));
        OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(build) : nullptr;
        OSSL_PARAM_BLD_free(build);
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
        EVP_PKEY* made = nullptr;
        ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
             EVP_PKEY_fromdata(ctx.get(), &made,
                               *isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
        OSSL_PARAM_free(params);
        if (!ok)
            return NTE_BAD_DATA;
        // The key is handed over before it is checked, so after a failed check `key` holds the
        // refused key and the return value alone tells.
        key->reset(made);
        // The point must lie on the curve, and a private scalar must belong to it.
        PkeyCtx check(EVP_PKEY_CTX_new(made, nullptr));
        if (check == nullptr || (*isPrivate ? EVP_PKEY_pairwise_check(check.get())
                                            : EVP_PKEY_public_check(check.get())) != 1)
            return NTE_BAD_DATA;
        return ERROR_SUCCESS;
    }

    const EVP_MD* HashMd(ALG_ID algId, bool* keepMessage) const override {
        *keepMessage = algId == kSm3;
        return DigestOf(algId);
    }

    DWORD SignatureSize(EVP_PKEY*) const override { return kSignatureSize; }

    DWORD Sign(EVP_PKEY* key, SoftHash& hash, DWORD flags, Bytes* signature) const override {
        if (flags != 0)
            return NTE_BAD_FLAGS;
        if (!hash.KeepsMessage())
            return NTE_BAD_ALGID;
        hash.Finish();
        const Bytes& message = hash.Message();
        Bytes der;
        bool ok = WithSm2Context(key, true, [&](EVP_MD_CTX* ctx) {
            size_t size = 0;
            if (EVP_DigestSign(ctx, nullptr, &size, message.data(), message.size()) != 1)
                return false;
            der.resize(size);
            if (EVP_DigestSign(ctx, der.data(), &size, message.data(), message.size()) != 1)
                return false;
            der.resize(size);
            return true;
        });
        if (!ok)
            return NTE_FAIL;
        return Sm2DerToRaw(der.data(), static_cast<DWORD>(der.size()), signature) ? ERROR_SUCCESS
                                                                                  : NTE_FAIL;
    }

    DWORD Verify(EVP_PKEY* key, SoftHash& hash, const BYTE* signature, DWORD size,
                 DWORD flags) const override {
        if (flags != 0)
            return NTE_BAD_FLAGS;
        if (!hash.KeepsMessage())
            return NTE_BAD_ALGID;
        if (size != kSignatureSize)
            return NTE_BAD_SIGNATURE;
        hash.Finish();
        Bytes der;
        if (!Sm2RawToDer(signature, size, &der))
            return NTE_BAD_SIGNATURE;
        const Bytes& message = hash.Message();
        bool ok = WithSm2Context(key, false, [&](EVP_MD_CTX* ctx) {
            return EVP_DigestVerify(ctx, der.data(), der.size(), message.data(), message.size()) ==
                   1;
        });
        return ok ? ERROR_SUCCESS : NTE_BAD_SIGNATURE;
    }
};

}  // namespace

// The shared instance, built on first use. Its address identifies the algorithm when a context
// checks whether a key is one of its own.
const SoftAlgorithm& Sm2Algorithm() {
    static const Sm2 sm2;
    return sm2;
}

}  // namespace quill::posix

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

// Implements SM2 for the software providers, with SoftContext and SoftKey calling it through the
// SoftAlgorithm interface. Blobs are rebuilt into OpenSSL keys by ImportBlob, which checks them
// before reporting success, and written by ExportBlob. A signature covers a digest that starts
// with a value derived from the signer's public key, so HashMd marks SM3 as keyed and SoftHash
// calls KeyPrefix for that value. Sign and Verify then fetch the digest for their key from the
// hash and convert between OpenSSL's DER signatures and the raw 64-byte form.
constexpr ALG_ID kSm2KeyExchange = ids::kAlgSm2KeyExchange, kSm2Signature = ids::kAlgSm2Signature,
                 kSm3 = ids::kAlgSm3;
constexpr DWORD kBits = 256;
constexpr size_t kScalar = 32, kField = 64;
// Comes to 8 + 4 + 2 * 64 = 140 bytes; the private blob adds one field and reaches 204.
constexpr size_t kPublicBlobSize = sizeof(BLOBHEADER) + 4 + 2 * kField;
constexpr size_t kPrivateBlobSize = kPublicBlobSize + kField;
constexpr size_t kSignatureSize = 2 * kScalar;

// The curve's a, b, xG and yG (GB/T 32918.5), most significant byte first, as Z hashes them.
constexpr BYTE kCurve[] = {
    // a
    0xFF,
    0xFF,
    0xFF,
    0xFE,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0x00,
    0x00,
    0x00,
    0x00,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFC,
    // b
    0x28,
    0xE9,
    0xFA,
    0x9E,
    0x9D,
    0x9F,
    0x5E,
    0x34,
    0x4D,
    0x5A,
    0x9E,
    0x4B,
    0xCF,
    0x65,
    0x09,
    0xA7,
    0xF3,
    0x97,
    0x89,
    0xF5,
    0x15,
    0xAB,
    0x8F,
    0x92,
    0xDD,
    0xBC,
    0xBD,
    0x41,
    0x4D,
    0x94,
    0x0E,
    0x93,
    // xG
    0x32,
    0xC4,
    0xAE,
    0x2C,
    0x1F,
    0x19,
    0x81,
    0x19,
    0x5F,
    0x99,
    0x04,
    0x46,
    0x6A,
    0x39,
    0xC9,
    0x94,
    0x8F,
    0xE3,
    0x0B,
    0xBF,
    0xF2,
    0x66,
    0x0B,
    0xE1,
    0x71,
    0x5A,
    0x45,
    0x89,
    0x33,
    0x4C,
    0x74,
    0xC7,
    // yG
    0xBC,
    0x37,
    0x36,
    0xA2,
    0xF4,
    0xF6,
    0x77,
    0x9C,
    0x59,
    0xBD,
    0xCE,
    0xE3,
    0x6B,
    0x69,
    0x21,
    0x53,
    0xD0,
    0xA9,
    0x87,
    0x7C,
    0xC6,
    0x2A,
    0x47,
    0x40,
    0x02,
    0xDF,
    0x32,
    0xE5,
    0x21,
    0x39,
    0xF0,
    0xA0,
};

class Sm2 final : public SoftAlgorithm {
  public:
    DWORD SlotOfAlgId(ALG_ID algId) const override {
        return KeySlotOf(algId, kSm2KeyExchange, kSm2Signature);
    }

    ALG_ID AlgIdOfSlot(DWORD keySpec) const override {
        return SlotAlgIdOf(keySpec, kSm2KeyExchange, kSm2Signature);
    }

    DWORD Generate(DWORD bits, Pkey* key) const override {
        // The curve fixes the size, so 0 and 256 mean the same. GenKey passes the provider's
        // default when the caller names no size, so that default has to be one of these two.
        if (bits != 0 && bits != kBits)
            return NTE_BAD_DATA;
        // The callback has nothing to set, as the key type already determines the curve.
        return GenerateKeyPair("SM2", key, [](EVP_PKEY_CTX*) { return true; });
    }

    bool Owns(const EVP_PKEY* key) const override { return IsSm2Key(key); }

    DWORD ExportBlob(EVP_PKEY* key, ALG_ID algId, DWORD blobType, Bytes* blob) const override {
        Bn x = KeyBn(key, OSSL_PKEY_PARAM_EC_PUB_X), y = KeyBn(key, OSSL_PKEY_PARAM_EC_PUB_Y);
        if (x == nullptr || y == nullptr)
            return NTE_BAD_KEY;
        blob->clear();
        AppendBlobHeader(static_cast<BYTE>(blobType), algId, blob);
        AppendDword(kBits, blob);
        // The field is twice as wide as the number; ImportBlob insists that the upper 32 bytes are
        // zero, so what is written here can be read back.
        if (!AppendLittleEndian(x.get(), kField, blob) ||
            !AppendLittleEndian(y.get(), kField, blob))
            return NTE_BAD_KEY;
        if (blobType != PRIVATEKEYBLOB)
            return ERROR_SUCCESS;
        // A key without a private part yields no scalar and ends in NTE_BAD_KEY, though
        // SoftKey::Export already refuses such a request.
        Bn d = KeyBn(key, OSSL_PKEY_PARAM_PRIV_KEY);
        if (d == nullptr || !AppendLittleEndian(d.get(), kField, blob))
            return NTE_BAD_KEY;
        return ERROR_SUCCESS;
    }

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
        // The length is tested first so that the bit length and the fields are read within the
        // blob. Bytes past the needed 140 or 204 are ignored.
        if (size < (*isPrivate ? kPrivateBlobSize : kPublicBlobSize) ||
            ReadDword(blob + 8) != kBits)
            return NTE_BAD_DATA;
        // Each field must hold a number of at most 32 bytes.
        for (size_t field = 0; field < (*isPrivate ? 3u : 2u); ++field) {
            // Fields start at offsets 12 (X), 76 (Y) and 140 (private scalar).
            const BYTE* at = blob + 12 + field * kField;
            for (size_t i = kScalar; i < kField; ++i)
                if (at[i] != 0)
                    return NTE_BAD_DATA;
        }
        BYTE point[1 + 2 * kScalar];
        // 0x04 marks an uncompressed point: 65 bytes, X then Y, most significant byte first.
        point[0] = 0x04;
        for (size_t i = 0; i < kScalar; ++i) {
            // Reverses the byte order: for i = 0 it takes blob[43], the top byte of X, and for i =
            // 31 blob[12]. Y runs from blob[107] down to blob[76] in the same way.
            point[1 + i] = blob[12 + kScalar - 1 - i];
            point[1 + kScalar + i] = blob[12 + kField + kScalar - 1 - i];
        }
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
        // Ownership passes to key before the check, which goes on using the raw pointer; on
        // failure the caller must disregard the key.
        key->reset(made);
        // The point must lie on the curve, and a private scalar must belong to it.
        PkeyCtx check(EVP_PKEY_CTX_new(made, nullptr));
        if (check == nullptr || (*isPrivate ? EVP_PKEY_pairwise_check(check.get())
                                            : EVP_PKEY_public_check(check.get())) != 1)
            return NTE_BAD_DATA;
        return ERROR_SUCCESS;
    }

    const EVP_MD* HashMd(ALG_ID algId, bool* keyed) const override {
        *keyed = algId == kSm3;
        // Other digests that DigestOf knows can still be created as plain hashes, but Sign and
        // Verify refuse them because they are not keyed.
        return DigestOf(algId);
    }

    // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), the key's part of the digest an SM2
    // signature covers (GB/T 32918.2), with the default distinguishing identifier.
    bool KeyPrefix(EVP_PKEY* key, Bytes* prefix) const override {
        Bn x = KeyBn(key, OSSL_PKEY_PARAM_EC_PUB_X), y = KeyBn(key, OSSL_PKEY_PARAM_EC_PUB_Y);
        if (x == nullptr || y == nullptr)
            return false;
        // sizeof counts the terminating zero of the identifier, which is not hashed, hence the -
        // 1. The length goes in as bits, high byte first: a 16-byte identifier has 128 bits and
        // gives 0x00 0x80.
        constexpr size_t kIdBits = (sizeof kSm2DefaultId - 1) * 8;
        // The array has exactly the size of the parts copied below, and all of it is hashed. A
        // change to one part must change this sum as well.
        BYTE input[2 + sizeof kSm2DefaultId - 1 + sizeof kCurve + 2 * kScalar];
        BYTE* p = input;
        *p++ = static_cast<BYTE>(kIdBits >> 8);
        *p++ = static_cast<BYTE>(kIdBits);
        std::memcpy(p, kSm2DefaultId, sizeof kSm2DefaultId - 1);
        p += sizeof kSm2DefaultId - 1;
        std::memcpy(p, kCurve, sizeof kCurve);
        p += sizeof kCurve;
        // Pads with leading zeros to 32 bytes. A coordinate with a zero top byte would otherwise
        // come out shorter, shift what follows and change Z. A number that does not fit returns a
        // different length and fails.
        if (BN_bn2binpad(x.get(), p, kScalar) != kScalar ||
            BN_bn2binpad(y.get(), p + kScalar, kScalar) != kScalar)
            return false;
        BYTE z[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        if (EVP_Digest(input, sizeof input, z, &size, DigestOf(kSm3), nullptr) != 1)
            return false;
        prefix->assign(z, z + size);
        return true;
    }

    DWORD SignatureSize(EVP_PKEY*) const override { return kSignatureSize; }

    DWORD Sign(EVP_PKEY* key, SoftHash& hash, DWORD flags, Bytes* signature) const override {
        // Both refusals come before KeyedDigest, which finishes the hash, so a wrong flag or a
        // plain hash costs the caller nothing.
        if (flags != 0)
            return NTE_BAD_FLAGS;
        if (!hash.Keyed())
            return NTE_BAD_ALGID;
        Bytes digest;
        DWORD done = hash.KeyedDigest(key, &digest);
        if (done != ERROR_SUCCESS)
            return done;
        // No digest is set on this context: the value signed already includes Z, and OpenSSL takes
        // it as it is.
        PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
        size_t size = 0;
        // The first call, without a buffer, asks for the largest DER length. For 32-byte r and s
        // that is 72: two integers of up to 33 bytes, with 2 bytes of tag and length for each and
        // for the sequence.
        if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) != 1)
            return NTE_FAIL;
        Bytes der(size);
        if (EVP_PKEY_sign(ctx.get(), der.data(), &size, digest.data(), digest.size()) != 1)
            return NTE_FAIL;
        // size now holds the length really written, which may be less than der.size(), for
        // instance 70 or 71, so the converter gets size.
        return Sm2DerToRaw(der.data(), static_cast<DWORD>(size), signature) ? ERROR_SUCCESS
                                                                            : NTE_FAIL;
    }

    DWORD Verify(EVP_PKEY* key, SoftHash& hash, const BYTE* signature, DWORD size,
                 DWORD flags) const override {
        if (flags != 0)
            return NTE_BAD_FLAGS;
        if (!hash.Keyed())
            return NTE_BAD_ALGID;
        // The raw form has one fixed length, so anything else is refused before the hash is
        // finished.
        if (size != kSignatureSize)
            return NTE_BAD_SIGNATURE;
        Bytes digest;
        // The digest depends on the verifying key too: with another key Z differs, and so does the
        // digest. For a key the hash did not know at its creation, SoftHash needs the data it
        // kept.
        DWORD done = hash.KeyedDigest(key, &digest);
        if (done != ERROR_SUCCESS)
            return done;
        Bytes der;
        if (!Sm2RawToDer(signature, size, &der))
            return NTE_BAD_SIGNATURE;
        PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
        bool ok =
            ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
        return ok ? ERROR_SUCCESS : NTE_BAD_SIGNATURE;
    }
};

}  // namespace

const SoftAlgorithm& Sm2Algorithm() {
    // Created on first use and kept until the process ends, as contexts and keys hold plain
    // references to it.
    static const Sm2 sm2;
    return sm2;
}

}  // namespace quill::posix

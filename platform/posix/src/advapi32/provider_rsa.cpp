// RSA for "Microsoft Enhanced Cryptographic Provider v1.0": key pairs of 512 to 16384 bits,
// Windows' RSA1/RSA2 blobs, MD5, SHA-1 and SHA-256, PKCS#1 v1.5 signatures least significant
// byte first.
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "crypt_keys.h"
#include "provider_soft.h"

namespace quill::posix {
namespace {

// Implements RSA for the software providers as one stateless SoftAlgorithm object, which
// SoftContext and SoftKey call through its virtual methods. Key pairs come from Generate or from a
// blob read by ImportBlob, and ExportBlob writes the same layout back. Numbers cross between the
// blobs' least-significant-first order and OpenSSL's BIGNUMs on the way. Sign and Verify take the
// digest from the SoftHash, which closes it to further data, and share one padding setup in
// NewContext. Signatures are byte-reversed on the way out and back again before verification.
constexpr DWORD kRsa1 = 0x31415352;  // "RSA1": public key
// Read as a little-endian DWORD: the bytes 52 53 41 32 in the blob spell R, S, A, 2.
constexpr DWORD kRsa2 = 0x32415352;  // "RSA2": key pair
constexpr DWORD kMinBits = 512, kMaxBits = 16384, kDefaultBits = 1024;

class Rsa final : public SoftAlgorithm {
  public:
    // A result of 0 means the ALG_ID belongs to neither RSA slot; GenKey and ImportKey turn that
    // into NTE_BAD_ALGID.
    DWORD SlotOfAlgId(ALG_ID algId) const override {
        return KeySlotOf(algId, CALG_RSA_KEYX, CALG_RSA_SIGN);
    }

    ALG_ID AlgIdOfSlot(DWORD keySpec) const override {
        return SlotAlgIdOf(keySpec, CALG_RSA_KEYX, CALG_RSA_SIGN);
    }

    DWORD Generate(DWORD bits, Pkey* key) const override {
        if (bits == 0)
            bits = kDefaultBits;
        // The size must be whole bytes: 1032 passes, 1028 is refused. The upper bound also keeps
        // the cast to int below in range.
        if (bits < kMinBits || bits > kMaxBits || bits % 8 != 0)
            return NTE_BAD_DATA;
        return GenerateKeyPair("RSA", key, [bits](EVP_PKEY_CTX* ctx) {
            return EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1;
        });
    }

    // Load skips stored pairs that fail this test, and ImportPublicKeyInfo refuses them. An
    // RSA-PSS key has another type name in OpenSSL and does not match.
    bool Owns(const EVP_PKEY* key) const override { return EVP_PKEY_is_a(key, "RSA"); }

    DWORD ExportBlob(EVP_PKEY* key, ALG_ID algId, DWORD blobType, Bytes* blob) const override {
        DWORD bits = static_cast<DWORD>(EVP_PKEY_get_bits(key));
        // Widths round up to whole bytes: 1024 bits give full = 128 and half = 64, 1032 bits give
        // 129 and 65. ImportBlob must use the same formulas, or the fields would be cut at other
        // offsets.
        size_t full = (bits + 7) / 8, half = (bits + 15) / 16;
        Bn n = KeyBn(key, OSSL_PKEY_PARAM_RSA_N), e = KeyBn(key, OSSL_PKEY_PARAM_RSA_E);
        // The blob has a single DWORD for the public exponent, so a longer one cannot be written.
        // 65537 takes 17 bits and fits.
        if (n == nullptr || e == nullptr || BN_num_bits(e.get()) > 32)
            return NTE_BAD_KEY;
        bool isPrivate = blobType == PRIVATEKEYBLOB;
        blob->clear();
        AppendBlobHeader(static_cast<BYTE>(blobType), algId, blob);
        AppendDword(isPrivate ? kRsa2 : kRsa1, blob);
        AppendDword(bits, blob);
        AppendDword(static_cast<DWORD>(BN_get_word(e.get())), blob);
        if (!AppendLittleEndian(n.get(), full, blob))
            return NTE_BAD_KEY;
        if (!isPrivate)
            return ERROR_SUCCESS;
        // RSA2: p, q, d mod (p-1), d mod (q-1), q^-1 mod p, then d.
        const char* halves[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        // The order of this list is the order in the blob, and ImportBlob's names[] repeats it
        // with d at the end. A key without its private parts fails here with NTE_BAD_KEY.
        for (const char* name : halves) {
            Bn value = KeyBn(key, name);
            if (value == nullptr || !AppendLittleEndian(value.get(), half, blob))
                return NTE_BAD_KEY;
        }
        Bn d = KeyBn(key, OSSL_PKEY_PARAM_RSA_D);
        if (d == nullptr || !AppendLittleEndian(d.get(), full, blob))
            return NTE_BAD_KEY;
        return ERROR_SUCCESS;
    }

    DWORD ImportBlob(const BYTE* blob, DWORD size, Pkey* key, ALG_ID* algId,
                     bool* isPrivate) const override {
        BYTE type = 0;
        constexpr size_t kFixed = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
        // The fixed part is 20 bytes, 8 of header and 12 of RSAPUBKEY, so the reads at offsets 8,
        // 12 and 16 below stay inside the blob.
        if (!ReadBlobHeader(blob, size, &type, algId) || size < kFixed)
            return NTE_BAD_DATA;
        if (type != PUBLICKEYBLOB && type != PRIVATEKEYBLOB)
            return NTE_BAD_TYPE;
        if (*algId != CALG_RSA_KEYX && *algId != CALG_RSA_SIGN)
            return NTE_BAD_ALGID;
        *isPrivate = type == PRIVATEKEYBLOB;
        DWORD magic = ReadDword(blob + 8), bits = ReadDword(blob + 12), e = ReadDword(blob + 16);
        // The magic must agree with the blob type. Bounding bits here also bounds the sizes
        // computed from it, before anything is read at those sizes.
        if (magic != (*isPrivate ? kRsa2 : kRsa1) || bits < 64 || bits > kMaxBits || e == 0)
            return NTE_BAD_DATA;
        size_t full = (bits + 7) / 8, half = (bits + 15) / 16;
        // For 1024 bits a public blob needs 20 + 128 = 148 bytes and a private one 148 + 5 * 64 +
        // 128 = 596. Longer input is accepted and the rest ignored.
        size_t needed = kFixed + full + (*isPrivate ? 5 * half + full : 0);
        if (size < needed)
            return NTE_BAD_DATA;

        const BYTE* at = blob + kFixed;
        // Takes the next field and moves on. It checks no bounds itself and relies on the size
        // test above, so the calls must follow the blob's order and widths.
        auto next = [&at](size_t width) {
            Bn value = FromLittleEndian(at, width);
            at += width;
            return value;
        };
        Bn n = next(full);
        Bn ee(BN_new());
        if (n == nullptr || ee == nullptr || BN_set_word(ee.get(), e) != 1)
            return NTE_NO_MEMORY;
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        bool ok = build != nullptr &&
                  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
                  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, ee.get());
        // The builder refers to pushed numbers until OSSL_PARAM_BLD_to_param runs, so they are
        // held outside the block that fills them.
        Bn parts[6];
        if (ok && *isPrivate) {
            const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1,      OSSL_PKEY_PARAM_RSA_FACTOR2,
                                   OSSL_PKEY_PARAM_RSA_EXPONENT1,    OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                   OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_D};
            for (int i = 0; i < 6 && ok; ++i) {
                // The first five parts have the half width; the last, d, has the full width.
                parts[i] = next(i < 5 ? half : full);
                ok = parts[i] != nullptr && OSSL_PARAM_BLD_push_BN(build, names[i], parts[i].get());
            }
        }
        OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(build) : nullptr;
        OSSL_PARAM_BLD_free(build);
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* made = nullptr;
        ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
             EVP_PKEY_fromdata(ctx.get(), &made,
                               *isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
        OSSL_PARAM_free(params);
        if (!ok)
            return NTE_BAD_DATA;
        // From here key owns the new object, even when the check below fails, so a caller must go
        // by the return code.
        key->reset(made);
        // A key pair whose parts do not belong together would sign garbage.
        if (*isPrivate) {
            PkeyCtx check(EVP_PKEY_CTX_new(made, nullptr));
            if (check == nullptr || EVP_PKEY_pairwise_check(check.get()) != 1)
                return NTE_BAD_DATA;
        }
        return ERROR_SUCCESS;
    }

    const EVP_MD* HashMd(ALG_ID algId, bool* keyed) const override {
        *keyed = false;
        // RSA leaves SM3 out: CreateHash turns the null digest into NTE_BAD_ALGID.
        return algId == kAlgSm3 ? nullptr : DigestOf(algId);
    }

    DWORD SignatureSize(EVP_PKEY* key) const override {
        return static_cast<DWORD>(EVP_PKEY_get_size(key));
    }

    DWORD Sign(EVP_PKEY* key, SoftHash& hash, DWORD flags, Bytes* signature) const override {
        // Flags are checked before Digest, because taking the digest finishes the hash and a
        // refused call should leave it open.
        if ((flags & ~CRYPT_NOHASHOID) != 0)
            return NTE_BAD_FLAGS;
        Bytes digest;
        DWORD done = hash.Digest(&digest);
        if (done != ERROR_SUCCESS)
            return done;
        PkeyCtx ctx(NewContext(key, hash, flags, true));
        if (ctx == nullptr)
            return NTE_FAIL;
        size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
        signature->resize(size);
        if (EVP_PKEY_sign(ctx.get(), signature->data(), &size, digest.data(), digest.size()) != 1)
            return NTE_FAIL;
        // EVP_PKEY_sign put the length it wrote into size; trimming to it must come before the
        // reversal, or unused bytes would move to the front.
        signature->resize(size);
        std::reverse(signature->begin(), signature->end());
        return ERROR_SUCCESS;
    }

    DWORD Verify(EVP_PKEY* key, SoftHash& hash, const BYTE* signature, DWORD size,
                 DWORD flags) const override {
        if ((flags & ~CRYPT_NOHASHOID) != 0)
            return NTE_BAD_FLAGS;
        // A PKCS#1 v1.5 signature is as long as the modulus, so another length is refused without
        // finishing the hash.
        if (size != static_cast<DWORD>(EVP_PKEY_get_size(key)))
            return NTE_BAD_SIGNATURE;
        Bytes digest;
        DWORD done = hash.Digest(&digest);
        if (done != ERROR_SUCCESS)
            return done;
        Bytes bigEndian(signature, signature + size);
        std::reverse(bigEndian.begin(), bigEndian.end());
        PkeyCtx ctx(NewContext(key, hash, flags, false));
        if (ctx == nullptr)
            return NTE_FAIL;
        return EVP_PKEY_verify(ctx.get(), bigEndian.data(), bigEndian.size(), digest.data(),
                               digest.size()) == 1
                   ? ERROR_SUCCESS
                   : NTE_BAD_SIGNATURE;
    }

  private:
    // A PKCS#1 v1.5 context; the digest's DigestInfo is added unless CRYPT_NOHASHOID.
    static EVP_PKEY_CTX* NewContext(EVP_PKEY* key, const SoftHash& hash, DWORD flags, bool sign) {
        // The smart pointer frees the context on the early returns; release() at the end passes
        // ownership to the caller. Padding and digest are set after the init call, since they
        // apply to an initialised operation.
        PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
        if (ctx == nullptr ||
            (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
            return nullptr;
        if ((flags & CRYPT_NOHASHOID) == 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), hash.Md()) != 1)
            return nullptr;
        return ctx.release();
    }
};

}  // namespace

const SoftAlgorithm& RsaAlgorithm() {
    // One instance serves the whole process. VerifySignature compares algorithms by address, so a
    // second instance would make keys look foreign.
    static const Rsa rsa;
    return rsa;
}

}  // namespace quill::posix

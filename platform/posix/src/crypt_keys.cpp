// Key conversions between OpenSSL and the CryptoAPI forms, for the providers and for the
// certificate code (crypt_internal.h).
// OpenSSL first: wincrypt.h defines X509_NAME and friends as structure-type macros.
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>
#include <algorithm>

#include "crypt_handles.h"
#include "crypt_keys.h"
#include "crypt_internal.h"
#include "provider_soft.h"

namespace quill::posix {
namespace {

// Appends one DER element: tag, definite length, content.
void AppendDer(BYTE tag, const Bytes& content, Bytes* out) {
    out->push_back(tag);
    size_t size = content.size();
    // Sizes below 128 fit in the length byte itself. Larger ones are collected low byte first and
    // written back in reverse: 300 is 0x12C, so `length` holds 2C 01 and the output gets 82 01 2C,
    // where 82 says that two length bytes follow.
    if (size < 0x80) {
        out->push_back(static_cast<BYTE>(size));
    } else {
        BYTE length[sizeof(size_t)];
        int count = 0;
        for (size_t v = size; v != 0; v >>= 8)
            length[count++] = static_cast<BYTE>(v);
        out->push_back(static_cast<BYTE>(0x80 | count));
        while (count > 0)
            out->push_back(length[--count]);
    }
    out->insert(out->end(), content.begin(), content.end());
}

// id-ecPublicKey parameters naming the SM2 curve: OBJECT IDENTIFIER 1.2.156.10197.1.301.
constexpr BYTE kSm2CurveParams[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
// The explicit NULL that PublicKeyInfoBlock gives an rsaEncryption key as its algorithm
// parameters.
constexpr BYTE kDerNull[] = {0x05, 0x00};

// The uncompressed point 04 || X || Y of an SM2 key.
bool Sm2Point(EVP_PKEY* key, Bytes* point) {
    Bn x = KeyBn(key, OSSL_PKEY_PARAM_EC_PUB_X);
    Bn y = KeyBn(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (x == nullptr || y == nullptr)
        return false;
    point->assign(1, 0x04);
    size_t at = point->size();
    // The width is fixed at 32 because a coordinate with leading zero bytes is shorter as a
    // BIGNUM. BN_bn2binpad pads it on the left, so Y starts at offset 33 and the point has 65
    // bytes whatever the values are. A number too large for its half gives -1 and so false.
    point->resize(at + 64);
    return BN_bn2binpad(x.get(), point->data() + at, 32) == 32 &&
           BN_bn2binpad(y.get(), point->data() + at + 32, 32) == 32;
}

}  // namespace

const EVP_MD* DigestOf(ALG_ID algId) {
    struct Digests {
        EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        EVP_MD* sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    };
    // The first call fetches all four digests, and the language makes threads that arrive
    // meanwhile wait. Callers borrow the pointers and must not free them. A digest that could not
    // be fetched stays null for the life of the process.
    static const Digests digests;
    switch (algId) {
        case CALG_MD5:
            return digests.md5;
        case CALG_SHA1:
            return digests.sha1;
        case CALG_SHA_256:
            return digests.sha256;
        case kAlgSm3:
            return digests.sm3;
        default:
            return nullptr;
    }
}

Bn KeyBn(const EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which then belongs to the returned Bn.
    // Its deleter wipes the memory, which matters when `name` is a private value.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return nullptr;
    return Bn(bn);
}

bool AppendLittleEndian(const BIGNUM* bn, size_t width, Bytes* out) {
    size_t at = out->size();
    out->resize(at + width);
    // Zeros fill the high end: 0x0102 at width 4 becomes 02 01 00 00. A number that does not fit
    // returns -1, and `out` then stays longer by `width` bytes.
    return BN_bn2lebinpad(bn, out->data() + at, static_cast<int>(width)) == static_cast<int>(width);
}

Bn FromLittleEndian(const BYTE* data, size_t width) {
    return Bn(BN_lebin2bn(data, static_cast<int>(width), nullptr));
}

// The eight bytes are type, version, a 16-bit reserved zero and the ALG_ID. A PUBLICKEYBLOB for
// CALG_RSA_KEYX starts 06 02 00 00 00 A4 00 00 on a little-endian machine.
void AppendBlobHeader(BYTE blobType, ALG_ID algId, Bytes* out) {
    out->push_back(blobType);
    out->push_back(CUR_BLOB_VERSION);
    out->push_back(0);
    out->push_back(0);
    AppendDword(algId, out);
}

bool ReadBlobHeader(const BYTE* blob, DWORD size, BYTE* blobType, ALG_ID* algId) {
    // The outputs are written only when the header is accepted. The reserved bytes are not looked
    // at, and whether the type and algorithm suit the call is left to the caller.
    if (blob == nullptr || size < sizeof(BLOBHEADER))
        return false;
    if (blob[1] != CUR_BLOB_VERSION)
        return false;
    *blobType = blob[0];
    *algId = ReadDword(blob + 4);
    return true;
}

// ---- crypt_internal.h ------------------------------------------------------------------------

EVP_PKEY* PublicKeyOfHandle(HCRYPTKEY handle) {
    // `entry` keeps the key object alive while the reference is taken. PublicKey() lends its
    // pointer, so without EVP_PKEY_up_ref the result would depend on the handle staying open; with
    // it, the caller owns a reference and must free it.
    std::shared_ptr<KeyEntry> entry = FindKey(handle);
    EVP_PKEY* key = entry != nullptr ? entry->key->PublicKey() : nullptr;
    if (key == nullptr || EVP_PKEY_up_ref(key) != 1) {
        SetLastError(NTE_BAD_KEY);
        return nullptr;
    }
    return key;
}

bool IsSm2Key(const EVP_PKEY* key) {
    return key != nullptr && EVP_PKEY_is_a(key, "SM2");
}

EVP_PKEY* PublicKeyFromInfo(const CERT_PUBLIC_KEY_INFO* info) {
    Bytes der;
    if (info == nullptr || !EncodePublicKeyInfo(info, &der)) {
        SetLastError(NTE_BAD_PUBLIC_KEY);
        return nullptr;
    }
    const char* oid = info->Algorithm.pszObjId;
    bool rsa = std::strcmp(oid, szOID_RSA_RSA) == 0;
    bool sm2 = std::strcmp(oid, szOID_ECC_PUBLIC_KEY) == 0 &&
               info->Algorithm.Parameters.cbData == sizeof kSm2CurveParams &&
               std::memcmp(info->Algorithm.Parameters.pbData, kSm2CurveParams,
                           sizeof kSm2CurveParams) == 0;
    if (!rsa && !sm2) {
        SetLastError(NTE_BAD_ALGID);
        return nullptr;
    }
    const BYTE* p = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (key == nullptr || (sm2 && !IsSm2Key(key)) || (rsa && !EVP_PKEY_is_a(key, "RSA"))) {
        EVP_PKEY_free(key);
        SetLastError(NTE_BAD_PUBLIC_KEY);
        return nullptr;
    }
    return key;
}

bool EncodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO* info, Bytes* der) {
    if (info->Algorithm.pszObjId == nullptr || info->PublicKey.cUnusedBits > 7)
        return false;
    ASN1_OBJECT* oid = OBJ_txt2obj(info->Algorithm.pszObjId, 1);
    // With a null output pointer i2d returns the size alone, counting the tag and length of the
    // OID element. The second call then writes into a buffer of that size and moves `p`, not the
    // vector's own pointer.
    int oidSize = oid != nullptr ? i2d_ASN1_OBJECT(oid, nullptr) : 0;
    if (oidSize <= 0) {
        ASN1_OBJECT_free(oid);
        return false;
    }
    // AlgorithmIdentifier: the OID, then the parameters, which are DER already.
    Bytes algorithm(static_cast<size_t>(oidSize));
    BYTE* p = algorithm.data();
    i2d_ASN1_OBJECT(oid, &p);
    ASN1_OBJECT_free(oid);
    const CRYPT_OBJID_BLOB& params = info->Algorithm.Parameters;
    if (params.cbData != 0)
        algorithm.insert(algorithm.end(), params.pbData, params.pbData + params.cbData);
    // A BIT STRING's content starts with the count of unused bits, so the key bytes follow at
    // offset 1.
    Bytes bits(1, static_cast<BYTE>(info->PublicKey.cUnusedBits));
    bits.insert(bits.end(), info->PublicKey.pbData,
                info->PublicKey.pbData + info->PublicKey.cbData);
    Bytes body;
    AppendDer(0x30, algorithm, &body);
    AppendDer(0x03, bits, &body);
    // `der` is cleared after the last check, so a false return leaves the caller's bytes as they
    // were.
    der->clear();
    AppendDer(0x30, body, der);
    return true;
}

bool PublicKeyInfoBlock(EVP_PKEY* key, Bytes* block) {
    const char* oid;
    Bytes params, keyBytes;
    if (IsSm2Key(key)) {
        oid = szOID_ECC_PUBLIC_KEY;
        params.assign(kSm2CurveParams, kSm2CurveParams + sizeof kSm2CurveParams);
        if (!Sm2Point(key, &keyBytes))
            return false;
    } else if (EVP_PKEY_is_a(key, "RSA")) {
        oid = szOID_RSA_RSA;
        params.assign(kDerNull, kDerNull + sizeof kDerNull);
        // The key of an rsaEncryption SubjectPublicKeyInfo is the DER RSAPublicKey.
        int size = i2d_PublicKey(key, nullptr);
        if (size <= 0)
            return false;
        keyBytes.resize(static_cast<size_t>(size));
        BYTE* p = keyBytes.data();
        if (i2d_PublicKey(key, &p) != size)
            return false;
    } else {
        SetLastError(NTE_BAD_KEY);
        return false;
    }
    // Layout: the structure, the OID text with its terminator, the parameters, the key bytes.
    // The pointers hold offsets here; PublicKeyInfoRelocate turns them into addresses.
    size_t oidSize = std::strlen(oid) + 1;
    block->assign(sizeof(CERT_PUBLIC_KEY_INFO), 0);
    size_t oidAt = block->size();
    block->insert(block->end(), oid, oid + oidSize);
    size_t paramsAt = block->size();
    block->insert(block->end(), params.begin(), params.end());
    size_t keyAt = block->size();
    block->insert(block->end(), keyBytes.begin(), keyBytes.end());
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = reinterpret_cast<LPSTR>(oidAt);
    info.Algorithm.Parameters.cbData = static_cast<DWORD>(params.size());
    info.Algorithm.Parameters.pbData = reinterpret_cast<BYTE*>(paramsAt);
    info.PublicKey.cbData = static_cast<DWORD>(keyBytes.size());
    info.PublicKey.pbData = reinterpret_cast<BYTE*>(keyAt);
    info.PublicKey.cUnusedBits = 0;
    std::memcpy(block->data(), &info, sizeof info);
    return true;
}

void PublicKeyInfoRelocate(const Bytes& block, BYTE* out) {
    // `out` needs room for block.size() bytes. The new addresses point into `out` itself, so the
    // result cannot be moved with a plain copy afterwards; `block` keeps its offsets and can be
    // relocated again for another buffer.
    std::memcpy(out, block.data(), block.size());
    CERT_PUBLIC_KEY_INFO info;
    // Going through a local copy avoids any demand on the alignment of `out`.
    std::memcpy(&info, out, sizeof info);
    info.Algorithm.pszObjId =
        reinterpret_cast<LPSTR>(out + reinterpret_cast<uintptr_t>(info.Algorithm.pszObjId));
    info.Algorithm.Parameters.pbData =
        out + reinterpret_cast<uintptr_t>(info.Algorithm.Parameters.pbData);
    info.PublicKey.pbData = out + reinterpret_cast<uintptr_t>(info.PublicKey.pbData);
    std::memcpy(out, &info, sizeof info);
}

bool PrivateKeyBlob(EVP_PKEY* key, DWORD keySpec, Bytes* blob) {
    // A key that is not SM2 falls to the RSA algorithm, so it is the Owns() check that has to turn
    // away other types.
    const SoftAlgorithm& algorithm = IsSm2Key(key) ? Sm2Algorithm() : RsaAlgorithm();
    if (!algorithm.Owns(key) || (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE)) {
        SetLastError(NTE_BAD_KEY);
        return false;
    }
    // The slot decides which ALG_ID the blob header names, so the same key can export differently
    // for AT_KEYEXCHANGE and AT_SIGNATURE.
    DWORD made = algorithm.ExportBlob(key, algorithm.AlgIdOfSlot(keySpec), PRIVATEKEYBLOB, blob);
    if (made != ERROR_SUCCESS)
        SetLastError(made);
    return made == ERROR_SUCCESS;
}

bool Sm2RawToDer(const BYTE* raw, DWORD rawSize, Bytes* der) {
    if (raw == nullptr || rawSize != 64) {
        SetLastError(NTE_BAD_SIGNATURE);
        return false;
    }
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_lebin2bn(raw, 32, nullptr);
    BIGNUM* s = BN_lebin2bn(raw + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over `r` and `s` when it succeeds, and ECDSA_SIG_free then releases
    // them. They are freed separately only if that handover did not happen; doing both would free
    // them twice.
    bool ok = sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1;
    if (!ok) {
        BN_free(r);
        BN_free(s);
    }
    // The DER size varies with the numbers, so it is asked for first. A 32-byte number with its
    // top bit set needs a leading 00, which makes 72 bytes the longest result.
    int size = ok ? i2d_ECDSA_SIG(sig, nullptr) : 0;
    if (size > 0) {
        der->resize(static_cast<size_t>(size));
        BYTE* p = der->data();
        ok = i2d_ECDSA_SIG(sig, &p) == size;
    } else {
        ok = false;
    }
    ECDSA_SIG_free(sig);
    if (!ok)
        SetLastError(NTE_FAIL);
    return ok;
}

bool Sm2DerToRaw(const BYTE* der, DWORD derSize, Bytes* raw) {
    const BYTE* p = der;
    ECDSA_SIG* sig =
        der != nullptr ? d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSize)) : nullptr;
    // The decoder leaves `p` after the signature, so this comparison refuses trailing bytes.
    bool ok = sig != nullptr && p == der + derSize;
    if (ok) {
        raw->resize(64);
        // Shorter numbers are filled with zeros at the high end: an r of 5 becomes 05 and 31 zero
        // bytes. A number wider than 32 bytes fails here.
        ok = BN_bn2lebinpad(ECDSA_SIG_get0_r(sig), raw->data(), 32) == 32 &&
             BN_bn2lebinpad(ECDSA_SIG_get0_s(sig), raw->data() + 32, 32) == 32;
    }
    ECDSA_SIG_free(sig);
    if (!ok)
        SetLastError(NTE_BAD_SIGNATURE);
    return ok;
}

}  // namespace quill::posix

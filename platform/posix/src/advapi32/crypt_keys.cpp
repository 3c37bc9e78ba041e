// Key conversions between OpenSSL and the CryptoAPI forms, for the providers and for the
// certificate code (crypt_internal.h).
// OpenSSL first: wincrypt.h defines X509_NAME and friends as structure-type macros.
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>
#include <algorithm>
#include <mutex>

#include "der.h"

#include "crypt_handles.h"
#include "crypt_keys.h"
#include "crypt_internal.h"
#include "provider_soft.h"
#include "sm3_digest.h"

namespace quill::posix {
namespace {

// Appends one DER element: tag, definite length, content.
void AppendDer(BYTE tag, const Bytes& content, Bytes* out) {
    out->push_back(tag);
    size_t size = content.size();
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

constexpr const auto& kSm2CurveParams = ids::kSm2CurveParameters;
constexpr BYTE kDerNull[] = {0x05, 0x00};

// The uncompressed point 04 || X || Y of an SM2 key.
bool Sm2Point(EVP_PKEY* key, Bytes* point) {
    Bn x = KeyBn(key, OSSL_PKEY_PARAM_EC_PUB_X);
    Bn y = KeyBn(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (x == nullptr || y == nullptr)
        return false;
    point->assign(1, 0x04);
    size_t at = point->size();
    point->resize(at + 64);
    return BN_bn2binpad(x.get(), point->data() + at, 32) == 32 &&
           BN_bn2binpad(y.get(), point->data() + at + 32, 32) == 32;
}

// OBJECT IDENTIFIER contents of rsaEncryption and id-ecPublicKey.
constexpr BYTE kRsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr BYTE kEcOid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

bool SameBytes(der::Span span, const BYTE* bytes, size_t size) {
    return span.size == size && std::memcmp(span.data, bytes, size) == 0;
}

// A public key made from its numbers with EVP_PKEY_fromdata: OpenSSL's generic decoder
// (d2i_PUBKEY) costs twenty times as much, which a verification would pay for every key.
EVP_PKEY* KeyFromData(const char* type, OSSL_PARAM* params) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    return key;
}

// The magnitude of a DER INTEGER that must be positive, as OSSL_PARAM wants an unsigned number:
// in the machine's byte order. False for a negative, empty or zero number.
bool UnsignedParam(const der::Element& integer, Bytes* native) {
    const BYTE* p = integer.content.data;
    size_t size = integer.content.size;
    if (size == 0 || (p[0] & 0x80) != 0)
        return false;
    while (size > 0 && *p == 0)
        ++p, --size;
    if (size == 0)
        return false;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    native->assign(std::reverse_iterator<const BYTE*>(p + size),
                   std::reverse_iterator<const BYTE*>(p));
#else
    native->assign(p, p + size);
#endif
    return true;
}

// RSA from the DER RSAPublicKey { modulus, publicExponent } of a SubjectPublicKeyInfo.
EVP_PKEY* RsaPublicKey(const BYTE* der, size_t size) {
    if (der == nullptr)
        return nullptr;
    der::Reader top(der, size);
    der::Element seq, n, e;
    if (!top.Expect(der::kSequence, &seq) || !top.empty())
        return nullptr;
    der::Reader numbers(seq.content);
    Bytes modulus, exponent;
    if (!numbers.Expect(der::kInteger, &n) || !numbers.Expect(der::kInteger, &e) ||
        !numbers.empty() || !UnsignedParam(n, &modulus) || !UnsignedParam(e, &exponent))
        return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N, modulus.data(), modulus.size()),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E, exponent.data(), exponent.size()),
        OSSL_PARAM_construct_end()};
    return KeyFromData("RSA", params);
}

// SM2 from the point of a SubjectPublicKeyInfo (04 || X || Y, or compressed); a point off the
// curve is refused.
EVP_PKEY* Sm2PublicKey(const BYTE* point, size_t size) {
    if (point == nullptr || size == 0)
        return nullptr;
    char group[] = "SM2";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<BYTE*>(point), size),
        OSSL_PARAM_construct_end()};
    return KeyFromData("SM2", params);
}

enum class KeyKind { kRsa, kSm2 };

// The public keys made last, by the bytes they were made from. A verifier meets the same few
// keys again and again (its CAs, a signer's certificate sent with every request); a kept key
// also keeps what OpenSSL derives at its first use (RSA's Montgomery values), which costs as
// much as the check itself. Public keys only: nothing secret is kept.
class RecentPublicKeys {
  public:
    EVP_PKEY* Find(KeyKind kind, const BYTE* bytes, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->kind != kind || it->bytes.size() != size ||
                std::memcmp(it->bytes.data(), bytes, size) != 0)
                continue;
            if (EVP_PKEY_up_ref(it->key.get()) != 1)
                return nullptr;
            std::rotate(entries_.begin(), it, it + 1);  // most recent first
            return entries_.front().key.get();
        }
        return nullptr;
    }
    void Keep(KeyKind kind, const BYTE* bytes, size_t size, EVP_PKEY* key) {
        if (size > kMaxKeyBytes || EVP_PKEY_up_ref(key) != 1)
            return;
        Pkey kept(key);
        std::lock_guard<std::mutex> lock(mutex_);
        if (entries_.size() == kEntries)
            entries_.pop_back();
        entries_.insert(entries_.begin(), Entry{kind, Bytes(bytes, bytes + size), std::move(kept)});
    }

  private:
    static constexpr size_t kEntries = 16;
    static constexpr size_t kMaxKeyBytes = 4096;
    struct Entry {
        KeyKind kind;
        Bytes bytes;
        Pkey key;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

RecentPublicKeys& RecentKeys() {
    static RecentPublicKeys* keys = new RecentPublicKeys;  // outlives every static user
    return *keys;
}

// The key of an RSAPublicKey or an SM2 point: one made before, or a new one.
EVP_PKEY* PublicKeyOfKind(KeyKind kind, const BYTE* bytes, size_t size) {
    if (bytes == nullptr || size == 0)
        return nullptr;
    if (EVP_PKEY* known = RecentKeys().Find(kind, bytes, size))
        return known;
    EVP_PKEY* made = kind == KeyKind::kRsa ? RsaPublicKey(bytes, size) : Sm2PublicKey(bytes, size);
    if (made != nullptr)
        RecentKeys().Keep(kind, bytes, size, made);
    return made;
}

}  // namespace

const EVP_MD* DigestOf(ALG_ID algId) {
    struct Digests {
        EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        // Ours, which is faster than OpenSSL's (sm3.h); OpenSSL's if ours could not be made.
        const EVP_MD* sm3 = OurSm3() != nullptr ? OurSm3() : EVP_MD_fetch(nullptr, "SM3", nullptr);
    };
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
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return nullptr;
    return Bn(bn);
}

bool AppendLittleEndian(const BIGNUM* bn, size_t width, Bytes* out) {
    size_t at = out->size();
    out->resize(at + width);
    return BN_bn2lebinpad(bn, out->data() + at, static_cast<int>(width)) == static_cast<int>(width);
}

Bn FromLittleEndian(const BYTE* data, size_t width) {
    return Bn(BN_lebin2bn(data, static_cast<int>(width), nullptr));
}

void AppendBlobHeader(BYTE blobType, ALG_ID algId, Bytes* out) {
    out->push_back(blobType);
    out->push_back(CUR_BLOB_VERSION);
    out->push_back(0);
    out->push_back(0);
    AppendDword(algId, out);
}

bool ReadBlobHeader(const BYTE* blob, DWORD size, BYTE* blobType, ALG_ID* algId) {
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
    if (info == nullptr || info->Algorithm.pszObjId == nullptr || info->PublicKey.cUnusedBits > 7 ||
        (info->PublicKey.cbData != 0 && info->PublicKey.pbData == nullptr)) {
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
    EVP_PKEY* key = info->PublicKey.cUnusedBits != 0
                        ? nullptr
                        : PublicKeyOfKind(rsa ? KeyKind::kRsa : KeyKind::kSm2,
                                          info->PublicKey.pbData, info->PublicKey.cbData);
    if (key == nullptr)
        SetLastError(NTE_BAD_PUBLIC_KEY);
    return key;
}

EVP_PKEY* PublicKeyFromSpki(const BYTE* spki, size_t size) {
    der::Reader top(spki, size);
    der::Element info, algorithm, oid, key;
    bool read = top.Expect(der::kSequence, &info) && top.empty();
    der::Reader parts(info.content);
    read = read && parts.Expect(der::kSequence, &algorithm) &&
           parts.Expect(der::kBitString, &key) && parts.empty() && key.content.size >= 1 &&
           key.content.data[0] == 0;
    der::Reader alg(algorithm.content);
    read = read && alg.Expect(der::kOid, &oid);
    if (!read) {
        SetLastError(NTE_BAD_PUBLIC_KEY);
        return nullptr;
    }
    const der::Span params{oid.whole.data + oid.whole.size,
                           algorithm.content.size - oid.whole.size};
    const BYTE* bits = key.content.data + 1;
    const size_t bitsSize = key.content.size - 1;
    EVP_PKEY* made = nullptr;
    if (SameBytes(oid.content, kRsaOid, sizeof kRsaOid)) {
        made = PublicKeyOfKind(KeyKind::kRsa, bits, bitsSize);
    } else if (SameBytes(oid.content, kEcOid, sizeof kEcOid) &&
               SameBytes(params, kSm2CurveParams, sizeof kSm2CurveParams)) {
        made = PublicKeyOfKind(KeyKind::kSm2, bits, bitsSize);
    } else {
        // Other algorithms (ECDSA on the NIST curves, say) only sign some issuers' certificates:
        // OpenSSL's own decoder serves them.
        const unsigned char* p = spki;
        made = d2i_PUBKEY(nullptr, &p, static_cast<long>(size));
    }
    if (made == nullptr)
        SetLastError(NTE_BAD_PUBLIC_KEY);
    return made;
}

bool EncodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO* info, Bytes* der) {
    if (info->Algorithm.pszObjId == nullptr || info->PublicKey.cUnusedBits > 7)
        return false;
    ASN1_OBJECT* oid = OBJ_txt2obj(info->Algorithm.pszObjId, 1);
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
    // Parameters left empty are written as NULL, for every algorithm, as CryptoAPI writes them.
    const CRYPT_OBJID_BLOB& params = info->Algorithm.Parameters;
    if (params.cbData != 0)
        algorithm.insert(algorithm.end(), params.pbData, params.pbData + params.cbData);
    else
        algorithm.insert(algorithm.end(), {0x05, 0x00});
    Bytes bits(1, static_cast<BYTE>(info->PublicKey.cUnusedBits));
    bits.insert(bits.end(), info->PublicKey.pbData,
                info->PublicKey.pbData + info->PublicKey.cbData);
    Bytes body;
    AppendDer(0x30, algorithm, &body);
    AppendDer(0x03, bits, &body);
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
    std::memcpy(out, block.data(), block.size());
    CERT_PUBLIC_KEY_INFO info;
    std::memcpy(&info, out, sizeof info);
    info.Algorithm.pszObjId =
        reinterpret_cast<LPSTR>(out + reinterpret_cast<uintptr_t>(info.Algorithm.pszObjId));
    info.Algorithm.Parameters.pbData =
        out + reinterpret_cast<uintptr_t>(info.Algorithm.Parameters.pbData);
    info.PublicKey.pbData = out + reinterpret_cast<uintptr_t>(info.PublicKey.pbData);
    std::memcpy(out, &info, sizeof info);
}

bool PrivateKeyBlob(EVP_PKEY* key, DWORD keySpec, Bytes* blob) {
    const SoftAlgorithm& algorithm = IsSm2Key(key) ? Sm2Algorithm() : RsaAlgorithm();
    if (!algorithm.Owns(key) || (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE)) {
        SetLastError(NTE_BAD_KEY);
        return false;
    }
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
    bool ok = sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1;
    if (!ok) {
        BN_free(r);
        BN_free(s);
    }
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
    bool ok = sig != nullptr && p == der + derSize;
    if (ok) {
        raw->resize(64);
        ok = BN_bn2lebinpad(ECDSA_SIG_get0_r(sig), raw->data(), 32) == 32 &&
             BN_bn2lebinpad(ECDSA_SIG_get0_s(sig), raw->data() + 32, 32) == 32;
    }
    ECDSA_SIG_free(sig);
    if (!ok)
        SetLastError(NTE_BAD_SIGNATURE);
    return ok;
}

}  // namespace quill::posix

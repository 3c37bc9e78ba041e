// Checks of the signatures the benchmarks make, done with OpenSSL alone: a signature text (upper
// case hexadecimal, RSA most significant byte first, SM2 as DER) verified over data or over a
// digest computed once. SM2 digests are SM3(Z || message), Z from the public key and the default
// distinguishing identifier, so a large file is hashed once however many signatures of it are
// checked.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline const char kSm2Id[] = "1234567812345678";

inline std::vector<unsigned char> HexBytes(const std::string& hex) {
    std::vector<unsigned char> bytes;
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : -1;
    };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return {};
        bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return bytes;
}

// The bytes OpenSSL verifies for a signature text: RSA as written; SM2 as strict DER (the text
// always gives r and s 32 bytes, where DER wants the shortest form).
inline std::vector<unsigned char> SignatureBytes(const std::string& hex, bool sm2) {
    std::vector<unsigned char> bytes = HexBytes(hex);
    if (!sm2)
        return bytes;
    const unsigned char* p = bytes.data();
    const unsigned char* end = p + bytes.size();
    BIGNUM* rs[2] = {nullptr, nullptr};
    if (bytes.size() < 2 || p[0] != 0x30 || p[1] != bytes.size() - 2)
        return {};
    p += 2;
    for (BIGNUM*& n : rs) {
        if (end - p < 2 || p[0] != 0x02 || p[1] > end - p - 2)
            break;
        n = BN_bin2bn(p + 2, p[1], nullptr);
        p += 2 + p[1];
    }
    std::vector<unsigned char> der;
    if (rs[0] != nullptr && rs[1] != nullptr && p == end) {
        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, rs[0], rs[1]);
        rs[0] = rs[1] = nullptr;
        unsigned char* out = nullptr;
        const int n = i2d_ECDSA_SIG(sig, &out);
        if (n > 0)
            der.assign(out, out + n);
        OPENSSL_free(out);
        ECDSA_SIG_free(sig);
    }
    BN_free(rs[0]);
    BN_free(rs[1]);
    return der;
}

// The public key of a PEM certificate file (owned by the caller), or nullptr.
inline EVP_PKEY* CertificateKey(const std::string& pemPath) {
    FILE* f = std::fopen(pemPath.c_str(), "r");
    if (f == nullptr)
        return nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY* key = cert != nullptr ? X509_get_pubkey(cert) : nullptr;
    X509_free(cert);
    return key;
}

inline EVP_PKEY* PrivateKey(const std::string& pemPath) {
    FILE* f = std::fopen(pemPath.c_str(), "r");
    if (f == nullptr)
        return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

inline bool IsSm2(EVP_PKEY* key) {
    return EVP_PKEY_is_a(key, "SM2") || (EVP_PKEY_is_a(key, "EC") && [&] {
               char curve[64] = "";
               return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve,
                                                     sizeof curve, nullptr) == 1 &&
                      std::string(curve) == "SM2";
           }());
}

// A digest context started for signing or verifying with key: SM2 keys with the identifier.
inline bool DigestInit(EVP_MD_CTX* ctx, EVP_PKEY* key, const EVP_MD* md, bool sign) {
    EVP_PKEY_CTX* pctx = nullptr;
    if (IsSm2(key)) {
        pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        if (pctx == nullptr || EVP_PKEY_CTX_set1_id(pctx, kSm2Id, sizeof kSm2Id - 1) != 1) {
            EVP_PKEY_CTX_free(pctx);
            return false;
        }
        EVP_MD_CTX_set_pkey_ctx(ctx, pctx);  // the context frees it with itself
    }
    const int rc = sign ? EVP_DigestSignInit(ctx, nullptr, md, nullptr, key)
                        : EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key);
    return rc == 1;
}

// The signature (bytes as the signature text holds them) over data, with key's hash md.
inline bool VerifyData(EVP_PKEY* key, const EVP_MD* md, const std::vector<unsigned char>& sig,
                       const void* data, size_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && DigestInit(ctx, key, md, false) &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(),
                                     static_cast<const unsigned char*>(data), size) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Z of an SM2 public key with the default identifier.
inline bool Sm2Z(EVP_PKEY* key, unsigned char z[32]) {
    unsigned char pub[65];
    size_t pubSize = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pubSize) !=
            1 ||
        pubSize != 65)
        return false;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    unsigned char fields[4][32];
    bool ok = group != nullptr && EC_GROUP_get_curve(group, p, a, b, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y,
                                              nullptr) == 1 &&
              BN_bn2binpad(a, fields[0], 32) == 32 && BN_bn2binpad(b, fields[1], 32) == 32 &&
              BN_bn2binpad(x, fields[2], 32) == 32 && BN_bn2binpad(y, fields[3], 32) == 32;
    if (ok) {
        const unsigned char entl[2] = {0x00, 0x80};  // the identifier's length in bits
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned int n = 0;
        ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sm3(), nullptr) == 1 &&
             EVP_DigestUpdate(ctx, entl, 2) == 1 &&
             EVP_DigestUpdate(ctx, kSm2Id, sizeof kSm2Id - 1) == 1 &&
             EVP_DigestUpdate(ctx, fields, sizeof fields) == 1 &&
             EVP_DigestUpdate(ctx, pub + 1, 64) == 1 && EVP_DigestFinal_ex(ctx, z, &n) == 1;
        EVP_MD_CTX_free(ctx);
    }
    BN_free(p), BN_free(a), BN_free(b), BN_free(x), BN_free(y);
    EC_GROUP_free(group);
    return ok;
}

// The digest a signature of the file with key covers: SHA-256 of the file for RSA, SM3(Z || file)
// for SM2.
inline std::vector<unsigned char> FileDigest(EVP_PKEY* key, const std::string& path) {
    const bool sm2 = IsSm2(key);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<unsigned char> digest(32);
    unsigned char z[32];
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, sm2 ? EVP_sm3() : EVP_sha256(), nullptr);
    if (ok && sm2)
        ok = Sm2Z(key, z) && EVP_DigestUpdate(ctx, z, 32) == 1;
    FILE* f = ok ? std::fopen(path.c_str(), "rb") : nullptr;
    std::vector<unsigned char> buffer(1 << 20);
    size_t n;
    while (f != nullptr && ok && (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0)
        ok = EVP_DigestUpdate(ctx, buffer.data(), n) == 1;
    unsigned int size = 0;
    ok = f != nullptr && ok && EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1;
    if (f != nullptr)
        std::fclose(f);
    EVP_MD_CTX_free(ctx);
    return ok ? digest : std::vector<unsigned char>();
}

// The signature over a digest FileDigest gave.
inline bool VerifyDigest(EVP_PKEY* key, const std::vector<unsigned char>& digest,
                         const std::vector<unsigned char>& sig) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = ctx != nullptr && !digest.empty() && EVP_PKEY_verify_init(ctx) == 1;
    if (ok && !IsSm2(key))
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
    ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace bench

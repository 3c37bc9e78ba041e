/*
 * Checks a signature over data with OpenSSL's EVP digest-verify calls, given a PEM public key and
 * a digest name. For "sm3" the key context first gets the SM2 identifier and the signature is
 * re-encoded from its two DER integers, while for other digests the signature bytes go through
 * unchanged. A setup step that fails and a signature that does not match both end in false, and
 * the objects created on the way are released on one common exit path.
 */
#include "openssl_verify.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "support/sm2.h"

namespace enginetest {

namespace {

// The plug-in writes r and s with all 32 bytes, so a value with a leading zero byte is not the
// minimal DER that OpenSSL insists on. The same numbers, strictly encoded.
std::vector<unsigned char> StrictSm2Der(const std::vector<unsigned char>& text) {
    std::vector<unsigned char> strict;
    if (text.size() < 2 || text[0] != 0x30)
        return strict;
    size_t at = 2;
    BIGNUM* values[2] = {nullptr, nullptr};
    for (BIGNUM*& value : values) {
        if (at + 2 > text.size() || text[at] != 0x02)
            break;
        // The length is read as a single byte, enough for integers of 32 or 33 bytes. A break here
        // leaves a null value, which makes the result empty.
        const size_t length = text[at + 1];
        if (at + 2 + length > text.size())
            break;
        value = BN_bin2bn(text.data() + at + 2, int(length), nullptr);
        at += 2 + length;
    }
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes the two numbers over only on success. Clearing the pointers then turns
    // the BN_free calls below into no-ops; on failure those calls still release the numbers.
    if (sig != nullptr && values[0] != nullptr && values[1] != nullptr &&
        ECDSA_SIG_set0(sig, values[0], values[1]) == 1) {
        values[0] = values[1] = nullptr;  // owned by sig now
        unsigned char* der = nullptr;
        const int n = i2d_ECDSA_SIG(sig, &der);
        if (n > 0)
            strict.assign(der, der + n);
        OPENSSL_free(der);
    }
    BN_free(values[0]);
    BN_free(values[1]);
    ECDSA_SIG_free(sig);
    return strict;
}

}  // namespace

bool OpenSslVerified(const std::string& publicKeyPem, const std::string& digest,
                     const std::string& data, const std::vector<unsigned char>& signature) {
    BIO* bio = BIO_new_mem_buf(publicKeyPem.data(), int(publicKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    bool ok = key != nullptr && md != nullptr && ctx != nullptr && pctx != nullptr;
    // The identifier must be in place before the digest starts, because SM2 hashes it together
    // with the public key ahead of the data.
    if (ok && digest == "sm3")
        ok = EVP_PKEY_CTX_set1_id(pctx, support::kSm2DefaultId, 16) > 0;
    const std::vector<unsigned char> checked =
        digest == "sm3" ? StrictSm2Der(signature) : signature;
    if (ok) {
        // The digest context only borrows pctx here, so pctx is freed separately, after ctx.
        EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
        ok =
            EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, checked.data(), checked.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace enginetest

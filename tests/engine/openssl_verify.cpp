/*
 * Checks a signature with OpenSSL in one call: the key is parsed from PEM, the digest looked up by
 * name, and the result is true only when parsing, setup and verification all succeed.
 */
#include "openssl_verify.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "support/sm2.h"

namespace enginetest {

bool OpenSslVerified(const std::string& publicKeyPem, const std::string& digest,
                     const std::string& data, const std::vector<unsigned char>& signature) {
    BIO* bio = BIO_new_mem_buf(publicKeyPem.data(), int(publicKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    bool ok = key != nullptr && md != nullptr && ctx != nullptr && pctx != nullptr;
    // The SM2 identifier is hashed ahead of the data, so it has to be on pctx before
    // EVP_DigestVerifyInit.
    if (ok && digest == "sm3")
        ok = EVP_PKEY_CTX_set1_id(pctx, support::kSm2DefaultId, 16) > 0;
    // The signature exactly as the plug-in wrote it: OpenSSL reads SM2's only in strict DER.
    const std::vector<unsigned char>& checked = signature;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
        ok =
            EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, checked.data(), checked.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    }
    // ctx only borrows pctx, which therefore is freed here too, after ctx; these calls accept
    // null.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace enginetest

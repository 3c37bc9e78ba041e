/*
 * Computes the SHA-1 of a byte range through OpenSSL's one-shot digest call, returned by value.
 */
#include "cert_hash.h"

#include <openssl/evp.h>

namespace quill::posix::cert {

std::vector<uint8_t> Sha1(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(kCertHashSize);
    unsigned int n = 0;
    EVP_Digest(data, size, out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

}  // namespace quill::posix::cert

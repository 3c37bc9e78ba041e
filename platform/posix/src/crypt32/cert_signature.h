// Signature checks shared by certificate verification and signed messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cert_context.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace quill::posix::cert {

// Signature checks: the public key of a certificate (EVP_PKEY_free it), a signature over data
// with a digest named as OpenSSL names it (SM2 keys with the default distinguishing id), and
// whether the issuer's key signed the subject certificate.
EVP_PKEY* PublicKeyOf(const ParsedCert& cert);
bool VerifySignature(EVP_PKEY* key, const char* digest, const uint8_t* data, size_t size,
                     const uint8_t* signature, size_t signatureSize);
bool CertSignedBy(const ParsedCert& subject, const ParsedCert& issuer);

}  // namespace quill::posix::cert

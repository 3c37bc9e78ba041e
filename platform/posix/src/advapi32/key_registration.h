// Certificates of key pairs in the user's certificate store: the certificate that KP_CERTIFICATE
// gives a stored key pair is registered there with its key-provider property, so it lists and
// signs at once; and a key pair whose certificate is registered counts as in use, so CryptGenKey
// does not replace it. Both go through the public certificate-store calls.
// The providers call these; the certificate side implements them (crypt32/key_registration.cpp),
// so the provider code needs none of the store's internals.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "crypt_provider.h"

namespace quill::posix {

// Where a stored key pair lives.
struct KeyHome {
    std::string provider;         // provider name, UTF-8
    std::string container;        // container name, UTF-8
    bool machine = false;         // CRYPT_MACHINE_KEYSET
    const char* store = nullptr;  // the user's store its certificates go to ("MY", "ORVEN")
};

// Adds the certificate (DER) to the home's store, or finds it there, and sets its
// CERT_KEY_PROV_INFO_PROP_ID to the container, provider and key spec. ERROR_SUCCESS or the error.
DWORD RegisterCertificate(const KeyHome& home, DWORD keySpec, const Bytes& certificate);

// True when a certificate in any of the user's stores names this container, provider and key
// spec in its key-provider property and carries the key's public key (also when the stores
// cannot be read: the pair is then kept).
bool HasRegisteredCertificate(const KeyHome& home, DWORD keySpec, EVP_PKEY* key);

// True when the certificate (DER) carries the key's public key.
bool CertificateHoldsKey(const Bytes& certificate, EVP_PKEY* key);

}  // namespace quill::posix

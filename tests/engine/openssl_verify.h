// A signature check with OpenSSL itself (Linux build only): kept apart from the Win32 headers,
// whose X509_* macros collide with OpenSSL's names.
#pragma once

#include <string>
#include <vector>

namespace enginetest {

// True when signature (DER r,s for SM2, the big-endian number for RSA) verifies over data with the
// PEM public key; digest is "md5", "sha1", "sha256" or "sm3" (SM2 with its default identifier).
bool OpenSslVerified(const std::string& publicKeyPem, const std::string& digest,
                     const std::string& data, const std::vector<unsigned char>& signature);

}  // namespace enginetest

// Our SM3 (sm3.h) as an OpenSSL digest, so that everything that hashes through EVP (the
// providers' hash objects, the SM2 key's Z value) uses it unchanged. It lives in a library
// context of its own: the process's default context, and what other code fetches from it, are
// left as they are.
#pragma once

#include <openssl/evp.h>

namespace quill::posix {

// The digest, made once per process; nullptr if OpenSSL refused the provider.
const EVP_MD* OurSm3();

}  // namespace quill::posix

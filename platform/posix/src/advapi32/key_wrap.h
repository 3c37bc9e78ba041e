// Private keys at rest. When the user's session has a Secret Service keyring (the desktop's
// store of secrets, reached through libsecret), each stored PKCS#8 key is wrapped with
// AES-256-GCM under a key that lives in that keyring, one per database: a copy of the database
// alone gives no key. Without a keyring keys are stored as PKCS#8, as before, and the process says
// so once on standard error. Rows of either form are read.
#pragma once

#include <cstddef>

#include "crypt_provider.h"

namespace quill::posix {

// The form a key pair's PKCS#8 is stored in.
Bytes WrapForStorage(const Bytes& pkcs8);

// The PKCS#8 of a stored key; false when the row is wrapped and the keyring does not give its key
// (or the row does not authenticate).
bool UnwrapFromStorage(const BYTE* data, size_t size, Bytes* pkcs8);

}  // namespace quill::posix

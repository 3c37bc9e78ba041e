// Private keys at rest. Each stored PKCS#8 key is wrapped with AES-256-GCM under a key that lives
// in the user's Secret Service keyring (the desktop's store of secrets, reached through
// libsecret), one per database, filed under the database's real path: a copy of the database
// alone gives no key, and the home may be spelled any way (a link, "..", a trailing slash).
//
// A key is stored unwrapped only when the session has no keyring at all and the user chose that
// with QUILLMARK_UNWRAPPED_KEYS=1; otherwise storing fails (NTE_PERM) and standard error says
// why: no keyring, or one that is locked and stayed locked when asked to unlock (its own prompt).
// Rows of either form are read.
#pragma once

#include <cstddef>

#include "crypt_provider.h"

namespace quill::posix {

// The form a key pair's PKCS#8 is stored in: ERROR_SUCCESS with *stored set, or the error.
DWORD WrapForStorage(const Bytes& pkcs8, Bytes* stored);

// The PKCS#8 of a stored key; false when the row is wrapped and the keyring does not give its key
// (or the row does not authenticate).
bool UnwrapFromStorage(const BYTE* data, size_t size, Bytes* pkcs8);

}  // namespace quill::posix

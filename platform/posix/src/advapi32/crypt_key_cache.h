// Key pairs of stored containers, decoded once per process. Decoding a PKCS#8 key costs far more
// than reading it, and a key used again keeps what OpenSSL prepared on its first signature (RSA
// blinding, SM2 precomputation), so contexts acquired on the same container share one EVP_PKEY.
//
// An entry is found by container row and key spec, and used only while the stored PKCS#8 is
// byte for byte the one it was decoded from: a pair replaced or a container recreated by another
// process (or context) is decoded afresh on the next acquire. Changes made by this process also
// replace or drop entries at once. The cache is bounded (least recently used goes first); an
// entry's DER copy is wiped when it goes. Safe to use from several threads.
#pragma once

#include <sqlite3.h>

#include "provider_soft.h"

namespace quill::posix {

// A new reference to the key pair `pkcs8` encodes, for the slot keySpec of container
// containerId; nullptr when the bytes do not decode.
Pkey CachedKeyPair(sqlite3_int64 containerId, DWORD keySpec, const Bytes& pkcs8);

// Records `key`, just stored as `pkcs8` into that slot, in place of what the slot held.
void RememberKeyPair(sqlite3_int64 containerId, DWORD keySpec, const Bytes& pkcs8, EVP_PKEY* key);

// Drops the entries of a deleted container.
void ForgetContainer(sqlite3_int64 containerId);

// How many key pairs the cache holds (for tests), and the most it will hold.
size_t CachedKeyPairCount();
constexpr size_t kKeyCacheCapacity = 32;

}  // namespace quill::posix

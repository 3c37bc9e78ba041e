// The process's cache of decoded key pairs (crypt_key_cache.h).
// OpenSSL first: wincrypt.h defines X509_NAME and friends as structure-type macros.
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include "crypt_key_cache.h"

#include <cstring>
#include <list>
#include <mutex>

namespace quill::posix {
namespace {

struct Entry {
    sqlite3_int64 containerId;
    DWORD keySpec;
    Bytes pkcs8;  // what `key` was decoded from; wiped with the entry
    Pkey key;

    Entry(sqlite3_int64 id, DWORD spec, const Bytes& der, Pkey pkey)
        : containerId(id), keySpec(spec), pkcs8(der), key(std::move(pkey)) {}
    ~Entry() { OPENSSL_cleanse(pkcs8.data(), pkcs8.size()); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
};

// Most recently used first. A few dozen entries: a linear walk costs less than a lookup would.
struct Cache {
    std::mutex mutex;
    std::list<Entry> entries;
};

Cache& TheCache() {
    static Cache* cache = new Cache;  // never destroyed: keys may be released at exit
    return *cache;
}

Pkey NewReference(EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_up_ref(key) != 1)
        return nullptr;
    return Pkey(key);
}

Pkey Decode(const Bytes& der) {
    const BYTE* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info == nullptr)
        return nullptr;
    Pkey key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
}

// Puts the pair first in place of the slot's entry, evicting the least recently used beyond the
// bound. Called with the mutex held.
void Insert(Cache& cache, sqlite3_int64 containerId, DWORD keySpec, const Bytes& pkcs8, Pkey key) {
    cache.entries.remove_if(
        [&](const Entry& e) { return e.containerId == containerId && e.keySpec == keySpec; });
    cache.entries.emplace_front(containerId, keySpec, pkcs8, std::move(key));
    while (cache.entries.size() > kKeyCacheCapacity)
        cache.entries.pop_back();
}

}  // namespace

Pkey CachedKeyPair(sqlite3_int64 containerId, DWORD keySpec, const Bytes& pkcs8) {
    Cache& cache = TheCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
            if (it->containerId != containerId || it->keySpec != keySpec)
                continue;
            if (it->pkcs8.size() != pkcs8.size() ||
                CRYPTO_memcmp(it->pkcs8.data(), pkcs8.data(), pkcs8.size()) != 0)
                break;  // the stored pair changed: decode it below
            cache.entries.splice(cache.entries.begin(), cache.entries, it);
            return NewReference(it->key.get());
        }
    }
    // Decoded outside the lock: other threads need not wait for it.
    Pkey key = Decode(pkcs8);
    if (key == nullptr)
        return nullptr;
    Pkey shared = NewReference(key.get());
    if (shared == nullptr)
        return key;
    std::lock_guard<std::mutex> lock(cache.mutex);
    Insert(cache, containerId, keySpec, pkcs8, std::move(shared));
    return key;
}

void RememberKeyPair(sqlite3_int64 containerId, DWORD keySpec, const Bytes& pkcs8, EVP_PKEY* key) {
    Pkey shared = NewReference(key);
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (shared == nullptr) {
        cache.entries.remove_if(
            [&](const Entry& e) { return e.containerId == containerId && e.keySpec == keySpec; });
        return;
    }
    Insert(cache, containerId, keySpec, pkcs8, std::move(shared));
}

void ForgetContainer(sqlite3_int64 containerId) {
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries.remove_if([&](const Entry& e) { return e.containerId == containerId; });
}

size_t CachedKeyPairCount() {
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.entries.size();
}

}  // namespace quill::posix

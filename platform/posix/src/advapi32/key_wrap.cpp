// Wrapping of stored private keys with a key held by the Secret Service keyring (key_wrap.h).
//
// Stored form: "QMW1" ‖ 12-byte nonce ‖ ciphertext ‖ 16-byte tag, AES-256-GCM, the magic as
// additional data. The wrapping key is 32 random bytes, kept in the keyring as hexadecimal text
// under the schema "org.quillmark.KeyWrapping" with the database's real path as attribute; it is
// made once, under a lock file beside the database, so processes starting together agree on one.
// Earlier versions filed it under the path as QUILLMARK_HOME spelled it: an item whose path
// leads to this database is taken over (filed again under the real path) and kept, and every such
// key is tried on a row it did not wrap, so nothing wrapped under another spelling is lost.
// The keyring is asked once per process, and again before a key is stored while it did not
// give a key; children of fork() inherit the answer.
#include <libsecret/secret.h>
// OpenSSL after GLib: wincrypt.h (through crypt_provider.h) defines names OpenSSL uses.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include "key_wrap.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "user_db.h"

namespace quill::posix {
namespace {

constexpr BYTE kMagic[4] = {'Q', 'M', 'W', '1'};
constexpr size_t kNonce = 12, kTag = 16, kKey = 32;
constexpr char kLabel[] = "Quillmark key protection";
constexpr char kFileName[] = "/user.db";

const SecretSchema kSchema = {
    "org.quillmark.KeyWrapping",
    SECRET_SCHEMA_NONE,
    {{"database", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

using Key = std::array<BYTE, kKey>;

// What the keyring answered.
enum class Keyring {
    kReady,   // keys[0] wraps, every key unwraps
    kAbsent,  // no keyring in this session
    kLocked,  // a keyring, locked, and it stayed locked when asked to unlock
    kFailed,  // a keyring that would not keep the key
};

struct WrapKeys {
    std::mutex mutex;
    bool asked = false;
    std::string database;  // the real path the answer is for
    Keyring state = Keyring::kAbsent;
    std::string why;  // what the keyring said, for the messages
    std::vector<Key> keys;
    void Forget() {
        for (Key& k : keys)
            OPENSSL_cleanse(k.data(), k.size());
        keys.clear();
    }
};

WrapKeys& TheKeys() {
    static auto* keys =
        new WrapKeys;  // never destroyed: it is wiped nowhere but in memory of a dead process
    return *keys;
}

bool FromHex(const char* text, Key* out) {
    if (text == nullptr || std::strlen(text) != 2 * kKey)
        return false;
    for (size_t i = 0; i < kKey; ++i) {
        unsigned value = 0;
        if (std::sscanf(text + 2 * i, "%2x", &value) != 1)
            return false;
        (*out)[i] = static_cast<BYTE>(value);
    }
    return true;
}

// The database a keyring item's path names, as a real path ("" when it names none now).
std::string RealDatabase(const std::string& path) {
    const size_t name = sizeof kFileName - 1;
    if (path.size() <= name || path.compare(path.size() - name, name, kFileName) != 0)
        return std::string();
    std::unique_ptr<char, decltype(&free)> real(
        realpath(path.substr(0, path.size() - name).c_str(), nullptr), &free);
    return real != nullptr ? std::string(real.get()) + kFileName : std::string();
}

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GOwned = std::unique_ptr<T, GObjectUnref>;

std::string Message(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "";
    if (error != nullptr)
        g_error_free(error);
    return text;
}

bool StoreKey(const std::string& database, const Key& key, std::string* why) {
    char hex[2 * kKey + 1];
    for (size_t i = 0; i < kKey; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
    GError* error = nullptr;
    bool ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, kLabel, hex, nullptr,
                                         &error, "database", database.c_str(), nullptr) != FALSE;
    OPENSSL_cleanse(hex, sizeof hex);
    *why = Message(error);
    return ok;
}

// Whether the default collection is unlocked now, after asking it to unlock (its own prompt)
// when it was locked. A session without one yet passes: storing makes it.
bool DefaultCollectionOpen(SecretService* service) {
    GOwned<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr));
    if (collection == nullptr || !secret_collection_get_locked(collection.get()))
        return true;
    GList* list = g_list_append(nullptr, collection.get());
    secret_service_unlock_sync(service, list, nullptr, nullptr, nullptr);
    g_list_free(list);
    return !secret_collection_get_locked(collection.get());
}

// Asks the keyring for the keys of `database` (a real path), making one when there is none;
// under a lock file beside the database so that two processes never make two.
void AskKeyring(const std::string& database, WrapKeys* out) {
    out->Forget();
    out->why.clear();
    out->state = Keyring::kAbsent;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') {
        out->why = "no session bus";
        return;
    }
    GError* error = nullptr;
    GOwned<SecretService> service(secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &error));
    if (service == nullptr) {
        out->why = Message(error);
        return;
    }
    int lock =
        open((database + ".keyring-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            close(lock);
        out->state = Keyring::kFailed;
        out->why = "cannot lock " + database + ".keyring-lock";
        return;
    }
    // Every item of the schema: the one filed under the real path, and those an earlier version
    // filed under another spelling of it. Locked ones are asked to unlock (their own prompt).
    GHashTable* any = g_hash_table_new(g_str_hash, g_str_equal);
    GList* items = secret_service_search_sync(
        service.get(), &kSchema, any,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error);
    g_hash_table_unref(any);
    std::string searchError = Message(error);
    bool primary = false, lockedMatch = false;
    for (GList* at = items; at != nullptr; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        GHashTable* attributes = secret_item_get_attributes(item);
        const char* path = static_cast<const char*>(g_hash_table_lookup(attributes, "database"));
        const bool exact = path != nullptr && database == path;
        const bool earlier = path != nullptr && !exact && RealDatabase(path) == database;
        g_hash_table_unref(attributes);
        if (!exact && !earlier)
            continue;
        SecretValue* value = secret_item_get_secret(item);
        Key key;
        if (value == nullptr || !FromHex(secret_value_get_text(value), &key)) {
            lockedMatch = lockedMatch || secret_item_get_locked(item);
            if (value != nullptr)
                secret_value_unref(value);
            continue;
        }
        secret_value_unref(value);
        if (exact && !primary) {
            out->keys.insert(out->keys.begin(), key);
            primary = true;
        } else {
            out->keys.push_back(key);
        }
        OPENSSL_cleanse(key.data(), key.size());
    }
    g_list_free_full(items, g_object_unref);

    if (!primary && !out->keys.empty()) {
        // Filed again under the real path; the earlier item stays for an earlier version.
        std::string ignored;
        StoreKey(database, out->keys[0], &ignored);
        primary = true;
    }
    if (primary) {
        out->state = Keyring::kReady;
    } else if (lockedMatch || !DefaultCollectionOpen(service.get())) {
        out->state = Keyring::kLocked;
    } else {
        Key key;
        if (!searchError.empty()) {
            out->state = Keyring::kFailed;
            out->why = searchError;
        } else if (RAND_bytes(key.data(), kKey) != 1) {
            out->state = Keyring::kFailed;
            out->why = "no random bytes";
        } else if (StoreKey(database, key, &out->why)) {
            out->keys.push_back(key);
            out->state = Keyring::kReady;
        } else {
            out->state = DefaultCollectionOpen(service.get()) ? Keyring::kFailed : Keyring::kLocked;
        }
        OPENSSL_cleanse(key.data(), key.size());
    }
    close(lock);
}

// The keyring's answer for the open database; asked once per process, and again when `retry`
// and the last answer gave no key (before a key is stored: the user may have unlocked it since).
// Called with the mutex held.
void Ask(WrapKeys& k, bool retry) {
    std::string database = OpenUserDbPath();
    if (database.empty())
        database = UserDbPath();
    if (k.asked && k.database == database && (k.state == Keyring::kReady || !retry))
        return;
    k.asked = true;
    k.database = database;
    AskKeyring(database, &k);
}

bool UnwrappedKeysChosen() {
    const char* setting = std::getenv("QUILLMARK_UNWRAPPED_KEYS");
    return setting != nullptr && std::strcmp(setting, "1") == 0;
}

// Says something to the user once per process and reason, on standard error: the layer has no
// other channel to them.
void Say(std::once_flag& once, const std::string& text) {
    std::call_once(once, [&] {
        std::fprintf(stderr, "quillmark: %s\n", text.c_str());
        std::fflush(stderr);
    });
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool Decrypt(const Key& key, const BYTE* data, size_t size, Bytes* pkcs8) {
    const BYTE* nonce = data + sizeof kMagic;
    const BYTE* body = nonce + kNonce;
    const size_t length = size - sizeof kMagic - kNonce - kTag;
    pkcs8->assign(length, 0);
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0, m = 0;
    BYTE tag[kTag];
    std::memcpy(tag, body + length, kTag);
    bool ok =
        ctx != nullptr &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, kMagic, sizeof kMagic) == 1 &&
        EVP_DecryptUpdate(ctx.get(), pkcs8->data(), &n, body, static_cast<int>(length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), pkcs8->data() + n, &m) == 1;
    if (!ok) {
        OPENSSL_cleanse(pkcs8->data(), pkcs8->size());
        pkcs8->clear();
    }
    return ok;
}

}  // namespace

DWORD WrapForStorage(const Bytes& pkcs8, Bytes* stored) {
    WrapKeys& k = TheKeys();
    std::lock_guard<std::mutex> lock(k.mutex);
    Ask(k, true);
    if (k.state == Keyring::kAbsent && UnwrappedKeysChosen()) {
        static std::once_flag said;
        Say(said,
            "note: no Secret Service keyring in this session; as QUILLMARK_UNWRAPPED_KEYS=1 "
            "asks, private keys are stored unwrapped in " +
                k.database + ", readable by anyone who can read that file");
        *stored = pkcs8;
        return ERROR_SUCCESS;
    }
    if (k.state != Keyring::kReady) {
        static std::once_flag absent, locked, failed;
        const std::string detail = k.why.empty() ? "" : " (" + k.why + ")";
        if (k.state == Keyring::kAbsent)
            Say(absent, "no Secret Service keyring in this session" + detail +
                            " to protect private keys, so none is stored in " + k.database +
                            "; start the desktop's keyring, or set QUILLMARK_UNWRAPPED_KEYS=1 "
                            "to store them unwrapped, readable by anyone who can read that file");
        else if (k.state == Keyring::kLocked)
            Say(locked,
                "the Secret Service keyring is locked and was not unlocked, so no private "
                "key is stored in " +
                    k.database + "; unlock the keyring and try again");
        else
            Say(failed,
                "the Secret Service keyring would not keep the key that protects private "
                "keys" +
                    detail + ", so none is stored in " + k.database);
        return static_cast<DWORD>(NTE_PERM);
    }
    const Key& key = k.keys[0];
    Bytes out(sizeof kMagic + kNonce + pkcs8.size() + kTag);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    BYTE* nonce = out.data() + sizeof kMagic;
    BYTE* body = nonce + kNonce;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0, m = 0;
    if (RAND_bytes(nonce, kNonce) != 1 || ctx == nullptr ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, kMagic, sizeof kMagic) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &n, pkcs8.data(), static_cast<int>(pkcs8.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + n, &m) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, body + pkcs8.size()) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return static_cast<DWORD>(NTE_FAIL);
    }
    *stored = std::move(out);
    return ERROR_SUCCESS;
}

bool UnwrapFromStorage(const BYTE* data, size_t size, Bytes* pkcs8) {
    if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
        pkcs8->assign(data, data + size);  // stored before wrapping, or chosen unwrapped
        return true;
    }
    if (size < sizeof kMagic + kNonce + kTag)
        return false;
    WrapKeys& k = TheKeys();
    std::lock_guard<std::mutex> lock(k.mutex);
    Ask(k, false);
    if (k.state == Keyring::kLocked) {
        static std::once_flag said;
        Say(said,
            "note: the Secret Service keyring is locked, so the private keys it protects in " +
                k.database + " cannot be used until it is unlocked");
    }
    for (const Key& key : k.keys) {
        if (Decrypt(key, data, size, pkcs8))
            return true;
    }
    return false;
}

}  // namespace quill::posix

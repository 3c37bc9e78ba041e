// Wrapping of stored private keys with a key held by the Secret Service keyring (key_wrap.h).
//
// Stored form: "QMW1" ‖ 12-byte nonce ‖ ciphertext ‖ 16-byte tag, AES-256-GCM, the magic as
// additional data. The wrapping key is 32 random bytes, kept in the keyring as hexadecimal text
// under the schema "org.quillmark.KeyWrapping" with the database's path as attribute; it is made
// once, under a lock file beside the database, so processes starting together agree on one.
// The keyring is asked only when the session has a bus (DBUS_SESSION_BUS_ADDRESS), once per
// process; the answer is kept for the life of the process (children of fork() inherit it).
#include <libsecret/secret.h>
// OpenSSL after GLib: wincrypt.h (through crypt_provider.h) defines names OpenSSL uses.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include "key_wrap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "user_db.h"

namespace quill::posix {
namespace {

constexpr BYTE kMagic[4] = {'Q', 'M', 'W', '1'};
constexpr size_t kNonce = 12, kTag = 16, kKey = 32;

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

struct WrapKey {
    std::mutex mutex;
    bool asked = false;
    bool present = false;
    BYTE key[kKey] = {};
};

WrapKey& TheKey() {
    static auto* key =
        new WrapKey;  // never destroyed: it is wiped nowhere but in memory of a dead process
    return *key;
}

bool FromHex(const char* text, BYTE* out) {
    if (text == nullptr || std::strlen(text) != 2 * kKey)
        return false;
    for (size_t i = 0; i < kKey; ++i) {
        unsigned value = 0;
        if (std::sscanf(text + 2 * i, "%2x", &value) != 1)
            return false;
        out[i] = static_cast<BYTE>(value);
    }
    return true;
}

// Looks the key up, and makes and stores one when there is none; under a lock file beside the
// database so that two processes never store two.
bool FetchKey(BYTE* key) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0')
        return false;
    const std::string database = UserDbPath();
    int lock =
        open((database + ".keyring-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            close(lock);
        return false;
    }
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(&kSchema, nullptr, &error, "database",
                                              database.c_str(), nullptr);
    bool ok = false;
    if (error == nullptr && text != nullptr) {
        ok = FromHex(text, key);
    } else if (error == nullptr && RAND_bytes(key, kKey) == 1) {
        char hex[2 * kKey + 1];
        for (size_t i = 0; i < kKey; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
        ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT,
                                        "Quillmark key protection", hex, nullptr, &error,
                                        "database", database.c_str(), nullptr) != FALSE;
        OPENSSL_cleanse(hex, sizeof hex);
    }
    if (text != nullptr)
        secret_password_free(text);
    if (error != nullptr)
        g_error_free(error);
    close(lock);
    if (!ok)
        OPENSSL_cleanse(key, kKey);
    return ok;
}

// The wrapping key, asked for once per process; nullptr without a keyring.
const BYTE* Key() {
    WrapKey& k = TheKey();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (!k.asked) {
        k.asked = true;
        k.present = FetchKey(k.key);
    }
    return k.present ? k.key : nullptr;
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Bytes WrapForStorage(const Bytes& pkcs8) {
    const BYTE* key = Key();
    if (key == nullptr) {
        static std::once_flag said;
        std::call_once(said, [] {
            std::fprintf(stderr,
                         "quillmark: note: no Secret Service keyring in this session; private keys "
                         "are stored unwrapped in %s, readable by anyone who can read that file\n",
                         UserDbPath().c_str());
            std::fflush(stderr);
        });
        return pkcs8;
    }
    Bytes out(sizeof kMagic + kNonce + pkcs8.size() + kTag);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    BYTE* nonce = out.data() + sizeof kMagic;
    BYTE* body = nonce + kNonce;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0, m = 0;
    if (RAND_bytes(nonce, kNonce) != 1 || ctx == nullptr ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, kMagic, sizeof kMagic) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &n, pkcs8.data(), static_cast<int>(pkcs8.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + n, &m) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, body + pkcs8.size()) != 1)
        return Bytes();
    return out;
}

bool UnwrapFromStorage(const BYTE* data, size_t size, Bytes* pkcs8) {
    if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
        pkcs8->assign(data, data + size);  // stored before wrapping, or without a keyring
        return true;
    }
    const BYTE* key = Key();
    if (key == nullptr || size < sizeof kMagic + kNonce + kTag)
        return false;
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
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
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

}  // namespace quill::posix

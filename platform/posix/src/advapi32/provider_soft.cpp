// Contexts, key pairs and hash objects of the built-in software providers.
// OpenSSL first: wincrypt.h defines X509_NAME and friends as structure-type macros.
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include "provider_soft.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "crypt_containers.h"
#include "crypt_keys.h"
#include "crypt_key_cache.h"
#include "key_registration.h"

namespace quill::posix {

// ---- Hash objects ----------------------------------------------------------------------------

// The digest for one key of a keyed hash: SM3 over the key's prefix and the data.
struct SoftHash::KeyedState {
    // A reference of its own, so the state stays usable when the context replaces the pair in its
    // slot.
    Pkey key;
    // Freed by the destructor, also when the SoftHash constructor gives up halfway; freeing null
    // does nothing.
    EVP_MD_CTX* ctx = nullptr;
    Bytes digest;  // once finished
    ~KeyedState() { EVP_MD_CTX_free(ctx); }
};

namespace {

// The data is kept for keys met later only up to this size when the context had key pairs.
constexpr size_t kKeptDataMax = size_t{1} << 20;

// A digest context can be finalised just once, so the callers store the result and return the
// stored copy later. On failure the output is left unchanged.
bool Finished(EVP_MD_CTX* ctx, Bytes* digest) {
    BYTE out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(ctx, out, &size) != 1)
        return false;
    digest->assign(out, out + size);
    return true;
}

}  // namespace

// A plain hash runs one OpenSSL context. A keyed one runs a context per key pair and leaves ctx_
// unused. ok_ is set at the end of the work, so an early return tells CreateHash to fail with
// NTE_NO_MEMORY.
SoftHash::SoftHash(ALG_ID algId, const EVP_MD* md, const SoftAlgorithm* keyed,
                   const std::vector<EVP_PKEY*>& keys)
    : algId_(algId), md_(md), keyed_(keyed) {
    if (keyed_ == nullptr) {
        ctx_ = EVP_MD_CTX_new();
        ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md_, nullptr) == 1;
        return;
    }
    // A keyed hash hashes the data once for each key pair, and keeps it while it is small; its
    // plain digest comes from what it kept. A second digest over all of a large file would halve
    // the speed of signing it.
    for (EVP_PKEY* key : keys) {
        auto state = std::make_unique<KeyedState>();
        Bytes prefix;
        // The reference is counted before the smart pointer takes the key; otherwise its
        // destructor would drop a reference that belongs to the container's pair.
        if (EVP_PKEY_up_ref(key) != 1)
            return;
        state->key.reset(key);
        state->ctx = EVP_MD_CTX_new();
        // The prefix has to go in before any data, because the digest is over prefix followed by
        // message.
        if (state->ctx == nullptr || !keyed_->KeyPrefix(key, &prefix) ||
            EVP_DigestInit_ex(state->ctx, md_, nullptr) != 1 ||
            EVP_DigestUpdate(state->ctx, prefix.data(), prefix.size()) != 1)
            return;
        keyedStates_.push_back(std::move(state));
    }
    // Without key pairs there is nothing to hash ahead for: the key first appears in KeyedDigest,
    // so the whole message must be kept, whatever its size.
    keepAll_ = keyedStates_.empty();
    dataKept_ = true;
    ok_ = true;
}

SoftHash::~SoftHash() {
    EVP_MD_CTX_free(ctx_);
}

DWORD SoftHash::HashData(const BYTE* data, DWORD size, DWORD flags) {
    if (flags != 0)
        return NTE_BAD_FLAGS;
    // Once a digest has been taken, the contexts may be finalised and later data could not count,
    // so it is refused.
    if (finished_)
        return NTE_BAD_HASH_STATE;
    if (size == 0)
        return ERROR_SUCCESS;
    if (ctx_ != nullptr && EVP_DigestUpdate(ctx_, data, size) != 1)
        return NTE_FAIL;
    // Each pair's context receives the same data; leaving one out would make its signatures cover
    // less than the message.
    for (const auto& state : keyedStates_)
        if (EVP_DigestUpdate(state->ctx, data, size) != 1)
            return NTE_FAIL;
    if (dataKept_) {
        // The limit is inclusive: with 1,048,000 bytes kept, 576 more reach exactly 1,048,576 and
        // stay; one byte more drops the copy for good.
        if (keepAll_ || message_.size() + size <= kKeptDataMax) {
            message_.insert(message_.end(), data, data + size);
        } else {
            dataKept_ = false;
            // Swapping with an empty vector gives the memory back, which clear() would not have to
            // do.
            Bytes().swap(message_);
        }
    }
    return ERROR_SUCCESS;
}

DWORD SoftHash::Digest(Bytes* value) {
    // An empty digest_ means not computed yet. Later calls return the stored value, since ctx_
    // cannot be finalised twice.
    if (digest_.empty()) {
        if (ctx_ != nullptr) {
            if (!Finished(ctx_, &digest_))
                return NTE_FAIL;
        } else {
            // A keyed hash has no plain context, so its plain digest needs the message. If that
            // was dropped the call fails before finished_ is set, and more data can still be
            // added.
            if (!dataKept_)
                return NTE_BAD_HASH_STATE;
            BYTE out[EVP_MAX_MD_SIZE];
            unsigned size = 0;
            if (EVP_Digest(message_.data(), message_.size(), out, &size, md_, nullptr) != 1)
                return NTE_FAIL;
            digest_.assign(out, out + size);
        }
    }
    finished_ = true;
    *value = digest_;
    return ERROR_SUCCESS;
}

// Looks for a state prepared for this key and falls back to hashing prefix and kept message
// afresh. The hash is closed first, because finalising one state while others still took data
// would leave them covering different messages.
DWORD SoftHash::KeyedDigest(EVP_PKEY* key, Bytes* value) {
    finished_ = true;
    for (const auto& state : keyedStates_) {
        // Compares the key material, not the pointers, so a public key imported separately finds
        // the state made for the container's own pair.
        if (EVP_PKEY_eq(state->key.get(), key) != 1)
            continue;
        if (state->digest.empty() && !Finished(state->ctx, &state->digest))
            return NTE_FAIL;
        *value = state->digest;
        return ERROR_SUCCESS;
    }
    // A key met later, such as another signer's public key, can be served just from the kept
    // message: with pairs in the context that works up to 1 MiB of data.
    if (keyed_ == nullptr || !dataKept_)
        return NTE_BAD_HASH_STATE;
    Bytes prefix;
    if (!keyed_->KeyPrefix(key, &prefix))
        return NTE_BAD_KEY;
    MdCtx ctx(EVP_MD_CTX_new());
    if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md_, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), message_.data(), message_.size()) != 1 ||
        !Finished(ctx.get(), value))
        return NTE_FAIL;
    return ERROR_SUCCESS;
}

// Asking for the value finishes the hash; asking for the algorithm or the size leaves it open.
DWORD SoftHash::GetParam(DWORD param, Bytes* value) {
    switch (param) {
        case HP_ALGID:
            return DwordParam(algId_, value);
        case HP_HASHSIZE:
            return DwordParam(static_cast<DWORD>(EVP_MD_get_size(md_)), value);
        case HP_HASHVAL:
            return Digest(value);
        default:
            return NTE_BAD_TYPE;
    }
}

namespace {

// ---- Key pairs -------------------------------------------------------------------------------

Bytes ToPkcs8(EVP_PKEY* key) {
    Bytes out;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    if (info == nullptr)
        return out;
    // The first call measures and the second writes. An empty result stands for failure, which
    // Place reports as NTE_FAIL.
    int size = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    if (size > 0) {
        out.resize(static_cast<size_t>(size));
        // The encoder advances the pointer it is given, so it gets a copy.
        BYTE* p = out.data();
        i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    }
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

// Length of the DER element at `data`, read from its header alone: KP_CERTIFICATE passes no
// size. 0 when the header is not a SEQUENCE of a sane length.
size_t DerLength(const BYTE* data) {
    constexpr size_t kMaxCertificate = 1 << 20;
    if (data[0] != 0x30)
        return 0;
    // Short form: the second byte is the length itself, so 30 05 means 2 + 5 = 7 bytes in all.
    if (data[1] < 0x80)
        return 2 + data[1];
    // Long form: the low seven bits count the length bytes. 30 82 03 10 has count 2 and length
    // 0x0310 = 784, so the element takes 2 + 2 + 784 = 788 bytes.
    size_t count = data[1] & 0x7f;
    // A count of 0 is the indefinite form, which DER does not allow. Three bytes already reach
    // past the 1 MiB limit, so more are not needed.
    if (count == 0 || count > 3)
        return 0;
    size_t length = 0;
    for (size_t i = 0; i < count; ++i)
        length = (length << 8) | data[2 + i];
    return length <= kMaxCertificate ? 2 + count + length : 0;
}

class SoftKey;

// State shared by a context and the keys taken from it.
struct ContainerState {
    // Held wherever slots are read or changed once the context is in use. Load and SetId go
    // without it, as they run before Acquire hands the context out.
    std::mutex mutex;
    sqlite3_int64 id = 0;               // 0: an ephemeral context (CRYPT_VERIFYCONTEXT)
    std::shared_ptr<SoftKey> slots[2];  // AT_KEYEXCHANGE, AT_SIGNATURE
};

// A key pair or a lone public key as callers hold it. The key material and its attributes are
// fixed at construction; the certificate can change later and is guarded by mutex_. It is shared
// by pointer, so a handle stays valid after its slot has received another pair.
class SoftKey final : public CspKey {
  public:
    SoftKey(const SoftAlgorithm& algorithm, Pkey key, ALG_ID algId, DWORD keySpec, bool hasPrivate,
            bool exportable)
        : algorithm_(algorithm),
          key_(std::move(key)),
          algId_(algId),
          keySpec_(keySpec),
          hasPrivate_(hasPrivate),
          exportable_(exportable) {}

    const SoftAlgorithm& algorithm() const { return algorithm_; }
    EVP_PKEY* get() const { return key_.get(); }
    DWORD keySpec() const { return keySpec_; }
    ALG_ID algId() const { return algId_; }
    bool exportable() const { return exportable_; }
    bool hasPrivate() const { return hasPrivate_; }
    // Takes no lock: Load and Place call it before the pair enters a slot, while no other thread
    // can reach it.
    void SetStored(sqlite3_int64 rowId, Bytes certificate, const KeyHome& home) {
        rowId_ = rowId;
        certificate_ = std::move(certificate);
        home_ = home;
    }
    bool HasCertificate() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !certificate_.empty();
    }

    DWORD Export(DWORD blobType, DWORD flags, Bytes* blob) override {
        if (flags != 0)
            return NTE_BAD_FLAGS;
        if (blobType == PRIVATEKEYBLOB) {
            // The two refusals differ: a public key has nothing to give, while a pair that may not
            // leave has the wrong state. Public blobs need neither test.
            if (!hasPrivate_)
                return NTE_BAD_KEY;
            if (!exportable_)
                return NTE_BAD_KEY_STATE;
        } else if (blobType != PUBLICKEYBLOB) {
            return NTE_BAD_TYPE;
        }
        return algorithm_.ExportBlob(key_.get(), algId_, blobType, blob);
    }

    DWORD GetParam(DWORD param, Bytes* value) override {
        switch (param) {
            case KP_ALGID:
                return DwordParam(algId_, value);
            case KP_KEYLEN:
            case KP_BLOCKLEN:
                return DwordParam(static_cast<DWORD>(EVP_PKEY_get_bits(key_.get())), value);
            // Gives 0x3B for a pair that must stay and 0x3B | 0x4 = 0x3F for an exportable one.
            case KP_PERMISSIONS:
                // CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC, and
                // CRYPT_EXPORT when the pair may leave the container.
                return DwordParam(0x3B | (exportable_ ? 0x4 : 0), value);
            case KP_CERTIFICATE: {
                // The copy is made under the lock because SetParam may replace the certificate
                // from another thread.
                std::lock_guard<std::mutex> lock(mutex_);
                if (certificate_.empty())
                    return SCARD_E_NO_SUCH_CERTIFICATE;
                *value = certificate_;
                return ERROR_SUCCESS;
            }
            default:
                return NTE_BAD_TYPE;
        }
    }

    // Attaches a certificate: its length is read from the DER header, it is parsed, matched
    // against the key, stored in the container row if there is one, and then registered. The
    // caller must pass a complete certificate, as no size comes with the pointer.
    DWORD SetParam(DWORD param, const BYTE* data, DWORD flags) override {
        if (param != KP_CERTIFICATE)
            return NTE_BAD_TYPE;
        if (flags != 0)
            return NTE_BAD_FLAGS;
        size_t size = DerLength(data);
        const BYTE* p = data;
        X509* certificate = size != 0 ? d2i_X509(nullptr, &p, static_cast<long>(size)) : nullptr;
        // The parser moves p past what it read. It must end exactly where the header said, or the
        // bytes kept below would not be the certificate that was parsed.
        if (certificate == nullptr || static_cast<size_t>(p - data) != size) {
            X509_free(certificate);
            return CRYPT_E_ASN1_BADTAG;
        }
        // Parsing served as a check; what is kept is the original encoding.
        X509_free(certificate);
        Bytes value(data, data + size);
        // A certificate belongs to the key pair whose public key it carries.
        if (!CertificateHoldsKey(value, key_.get()))
            return NTE_BAD_DATA;
        sqlite3_int64 rowId;
        {
            // Row and memory change under one lock, the row first: if storing fails, the old
            // certificate stays in both. The row number is copied so that registering can run
            // after the lock is released.
            std::lock_guard<std::mutex> lock(mutex_);
            rowId = rowId_;
            if (rowId != 0) {
                DWORD stored = StoreCertificate(rowId, value);
                if (stored != ERROR_SUCCESS)
                    return stored;
            }
            certificate_ = value;
        }
        // A stored pair's certificate joins the user's store, so that it lists and signs at once.
        return rowId > 0 ? RegisterCertificate(home_, keySpec_, value) : ERROR_SUCCESS;
    }

    EVP_PKEY* PublicKey() override { return key_.get(); }

  private:
    const SoftAlgorithm& algorithm_;
    Pkey key_;
    ALG_ID algId_;
    DWORD keySpec_;  // 0 for a public key
    bool hasPrivate_;
    bool exportable_;
    std::mutex mutex_;
    sqlite3_int64 rowId_ = 0;  // container_keys row; 0 when not stored
    Bytes certificate_;
    KeyHome home_;  // where a stored pair lives
};

// ---- Contexts --------------------------------------------------------------------------------

int SlotIndex(DWORD keySpec) {
    // Also serves as the validity test: a key spec other than the two gives -1, which must not be
    // used as an index.
    return keySpec == AT_KEYEXCHANGE ? 0 : keySpec == AT_SIGNATURE ? 1 : -1;
}

// An open container, or an ephemeral context when the id is 0. New and imported pairs go through
// Certified, which protects a pair in use, and then Place, which stores them and fills the slot.
// Signing takes the pair from its slot and leaves the computation to the algorithm.
class SoftContext final : public CspContext {
  public:
    // scope and name are moved into the members, so the last initialiser reads scope_ and name_
    // and not the emptied parameters.
    SoftContext(SoftProvider& provider, ContainerScope scope, std::string name)
        : algorithm_(provider.algorithm()),
          defaultBits_(provider.traits().defaultBits),
          sha256_(provider.traits().sha256),
          scope_(std::move(scope)),
          name_(std::move(name)),
          home_{scope_.provider, name_, scope_.machine, provider.certificateStore()} {}

    // Loads the container's key pairs, once for the life of the context. The rows are read every
    // time; only their decoding is shared (crypt_key_cache.h).
    DWORD Load() {
        std::vector<StoredKey> keys;
        DWORD loaded = LoadContainer(scope_, name_, &state_.id, &keys);
        if (loaded != ERROR_SUCCESS)
            return loaded;
        for (StoredKey& stored : keys) {
            int slot = SlotIndex(stored.keySpec);
            // A row with an unknown key spec is not decoded; the null key makes the test below
            // skip it.
            Pkey key = slot < 0 ? nullptr : CachedKeyPair(state_.id, stored.keySpec, stored.pkcs8);
            // The unencrypted private key is wiped as soon as it is decoded, and before the skip,
            // so rows that are passed over are wiped too.
            OPENSSL_cleanse(stored.pkcs8.data(), stored.pkcs8.size());
            // One row that cannot be decoded or belongs to another algorithm does not keep the
            // remaining pairs from loading.
            if (key == nullptr || !algorithm_.Owns(key.get()))
                continue;
            auto pair = std::make_shared<SoftKey>(algorithm_, std::move(key), stored.algId,
                                                  stored.keySpec, true, stored.exportable);
            pair->SetStored(stored.rowId, std::move(stored.certificate), home_);
            state_.slots[slot] = std::move(pair);
        }
        return ERROR_SUCCESS;
    }
    // For a container just created, which has no pairs to load yet.
    void SetId(sqlite3_int64 id) { state_.id = id; }

    std::string ContainerName() const override { return name_; }

    DWORD EnumContainers(std::vector<std::string>* names) override {
        return ListContainers(scope_, names);
    }

    DWORD GetExtraParam(DWORD, BYTE*, DWORD*, DWORD) override { return NTE_BAD_TYPE; }
    DWORD SetParam(DWORD, const BYTE*, DWORD) override { return NTE_BAD_TYPE; }

    DWORD GenKey(ALG_ID algId, DWORD flags, std::shared_ptr<CspKey>* key) override {
        DWORD spec = algorithm_.SlotOfAlgId(algId);
        if (spec == 0)
            return NTE_BAD_ALGID;
        constexpr DWORD kKnownFlags = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_ARCHIVABLE;
        // The low 16 bits carry flags and the high 16 the key size, so unknown flags are looked
        // for in the low half alone.
        if ((flags & 0xFFFF & ~kKnownFlags) != 0)
            return NTE_BAD_FLAGS;
        // Asked before generating, which can take long for large RSA keys and would be wasted on
        // an occupied slot.
        if (Certified(spec))
            return NTE_EXISTS;
        Pkey pkey;
        // With flags 0x08000001 this gives 0x0800 = 2048 bits, and the low bit is
        // CRYPT_EXPORTABLE. Zero selects the provider's default.
        DWORD bits = flags >> 16;
        DWORD made = algorithm_.Generate(bits != 0 ? bits : defaultBits_, &pkey);
        if (made != ERROR_SUCCESS)
            return made;
        auto pair =
            std::make_shared<SoftKey>(algorithm_, std::move(pkey), algorithm_.AlgIdOfSlot(spec),
                                      spec, true, (flags & CRYPT_EXPORTABLE) != 0);
        // The caller receives the key after it has been stored, so a failure leaves *key as it
        // was.
        DWORD placed = Place(pair);
        if (placed != ERROR_SUCCESS)
            return placed;
        *key = std::move(pair);
        return ERROR_SUCCESS;
    }

    DWORD GetUserKey(DWORD keySpec, std::shared_ptr<CspKey>* key) override {
        int slot = SlotIndex(keySpec);
        if (slot < 0)
            return NTE_NO_KEY;
        // The shared pointer is copied under the lock; from then on the caller's copy keeps the
        // pair alive.
        std::lock_guard<std::mutex> lock(state_.mutex);
        if (state_.slots[slot] == nullptr)
            return NTE_NO_KEY;
        *key = state_.slots[slot];
        return ERROR_SUCCESS;
    }

    DWORD ImportKey(const BYTE* blob, DWORD size, DWORD flags,
                    std::shared_ptr<CspKey>* key) override {
        Pkey pkey;
        ALG_ID algId = 0;
        bool isPrivate = false;
        DWORD read = algorithm_.ImportBlob(blob, size, &pkey, &algId, &isPrivate);
        if (read != ERROR_SUCCESS)
            return read;
        bool exportable = (flags & CRYPT_EXPORTABLE) != 0;
        // A public key is handed to the caller and nothing else: it gets key spec 0, takes no slot
        // and is not stored.
        if (!isPrivate) {
            *key = std::make_shared<SoftKey>(algorithm_, std::move(pkey), algId, 0, false, false);
            return ERROR_SUCCESS;
        }
        DWORD spec = algorithm_.SlotOfAlgId(algId);
        if (spec == 0)
            return NTE_BAD_ALGID;
        // Passes the imported pair along, so bringing back the same pair over a certified one is
        // allowed.
        if (Certified(spec, pkey.get()))
            return NTE_EXISTS;
        auto pair =
            std::make_shared<SoftKey>(algorithm_, std::move(pkey), algId, spec, true, exportable);
        DWORD placed = Place(pair);
        if (placed != ERROR_SUCCESS)
            return placed;
        *key = std::move(pair);
        return ERROR_SUCCESS;
    }

    // Defined below the anonymous namespace, where PublicKeyFromInfo can be declared as the
    // function crypt_keys.cpp provides.
    DWORD ImportPublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info,
                              std::shared_ptr<CspKey>* key) override;

    DWORD CreateHash(ALG_ID algId, DWORD flags, std::unique_ptr<CspHash>* hash) override {
        if (flags != 0)
            return NTE_BAD_FLAGS;
        bool keyed = false;
        const EVP_MD* md = algorithm_.HashMd(algId, &keyed);
        // SHA-256 depends on the provider as well as the algorithm: one whose traits lack it
        // refuses the id although a digest exists.
        if (md == nullptr || (algId == CALG_SHA_256 && !sha256_))
            return NTE_BAD_ALGID;
        std::vector<EVP_PKEY*> keys;
        // The lock is held until SoftHash has taken its own references; otherwise Place could
        // replace a pair meanwhile and leave a dangling pointer in keys.
        std::unique_lock<std::mutex> lock(state_.mutex);
        for (const auto& pair : state_.slots)
            if (keyed && pair != nullptr)
                keys.push_back(pair->get());
        auto made = std::make_unique<SoftHash>(algId, md, keyed ? &algorithm_ : nullptr, keys);
        lock.unlock();
        if (!made->ok())
            return NTE_NO_MEMORY;
        *hash = std::move(made);
        return ERROR_SUCCESS;
    }

    DWORD SignHash(CspHash& hash, DWORD keySpec, DWORD flags, bool sizeOnly,
                   Bytes* signature) override {
        std::shared_ptr<CspKey> found;
        // found keeps the pair alive while signing runs without the lock, even if its slot is
        // filled anew.
        DWORD got = GetUserKey(keySpec, &found);
        if (got != ERROR_SUCCESS)
            return got;
        auto* pair = static_cast<SoftKey*>(found.get());
        // Answers from the key alone, so asking for the size does not finish the hash.
        if (sizeOnly) {
            signature->resize(algorithm_.SignatureSize(pair->get()));
            return ERROR_SUCCESS;
        }
        return algorithm_.Sign(pair->get(), static_cast<SoftHash&>(hash), flags, signature);
    }

    DWORD VerifySignature(CspHash& hash, CspKey& key, const BYTE* signature, DWORD size,
                          DWORD flags) override {
        // The key comes from the caller and may be of another provider, so its type is tested, and
        // then its algorithm, before its internals are used.
        auto* soft = dynamic_cast<SoftKey*>(&key);
        if (soft == nullptr || &soft->algorithm() != &algorithm_)
            return NTE_BAD_KEY;
        return algorithm_.Verify(soft->get(), static_cast<SoftHash&>(hash), signature, size, flags);
    }

  private:
    // Whether the stored pair in the slot has a certificate, kept with it or registered in a
    // store: then it is someone's working key, and a new pair must not replace it. A pair
    // without one (an enrollment never completed) may be replaced, as Windows' providers do.
    // A newcomer that is the slot's own pair again replaces nothing.
    bool Certified(DWORD keySpec, EVP_PKEY* newcomer = nullptr) {
        std::shared_ptr<SoftKey> pair;
        {
            std::lock_guard<std::mutex> lock(state_.mutex);
            // An ephemeral context stores nothing, so its pairs may be replaced freely.
            if (state_.id == 0)
                return false;
            // The key spec must be one of the two slots; the callers have refused others by then.
            pair = state_.slots[SlotIndex(keySpec)];
        }
        // The lookups run after the lock is released, on a pair that the local pointer keeps
        // alive. The cheap test on the pair's own certificate comes before the search for a
        // registered one.
        return pair != nullptr &&
               (newcomer == nullptr || EVP_PKEY_eq(pair->get(), newcomer) != 1) &&
               (pair->HasCertificate() || HasRegisteredCertificate(home_, keySpec, pair->get()));
    }

    // Puts a new key pair into its slot, and into the container when there is one.
    DWORD Place(const std::shared_ptr<SoftKey>& pair) {
        int slot = SlotIndex(pair->keySpec());
        std::lock_guard<std::mutex> lock(state_.mutex);
        // An ephemeral pair skips the container and lives in the slot alone.
        if (state_.id != 0) {
            StoredKey stored;
            stored.keySpec = pair->keySpec();
            stored.algId = pair->algId();
            stored.exportable = pair->exportable();
            stored.pkcs8 = ToPkcs8(pair->get());
            if (stored.pkcs8.empty())
                return NTE_FAIL;
            DWORD put = StoreKey(state_.id, &stored);
            // The decoded pair is offered to the cache under the same id, key spec and encoding
            // that Load looks up, and just for a row that was really written.
            if (put == ERROR_SUCCESS)
                RememberKeyPair(state_.id, stored.keySpec, stored.pkcs8, pair->get());
            // Placed ahead of the error return so that the private key is wiped whether or not
            // storing worked.
            OPENSSL_cleanse(stored.pkcs8.data(), stored.pkcs8.size());
            if (put != ERROR_SUCCESS)
                return put;
            pair->SetStored(stored.rowId, std::move(stored.certificate),
                            home_);  // kept for the same pair
        }
        // The slot changes last: if storing fails, the context goes on using the pair that the
        // container still holds.
        state_.slots[slot] = pair;
        return ERROR_SUCCESS;
    }

    const SoftAlgorithm& algorithm_;
    DWORD defaultBits_;
    bool sha256_;
    ContainerScope scope_;
    std::string name_;
    // Must stay declared after scope_ and name_, because members are initialised in declaration
    // order and this one is built from them.
    KeyHome home_;
    ContainerState state_;
};

}  // namespace

// Declared in crypt_keys.cpp: the key of a CERT_PUBLIC_KEY_INFO.
EVP_PKEY* PublicKeyFromInfo(const CERT_PUBLIC_KEY_INFO* info);

DWORD SoftContext::ImportPublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info,
                                       std::shared_ptr<CspKey>* key) {
    Pkey pkey(PublicKeyFromInfo(&info));
    // PublicKeyFromInfo leaves its reason as the last error, which is passed on as the result.
    if (pkey == nullptr)
        return GetLastError();
    if (!algorithm_.Owns(pkey.get()))
        return NTE_BAD_ALGID;
    // The structure names no CryptoAPI slot, so the key reports the exchange ALG_ID; key spec 0
    // marks it as a public key.
    ALG_ID algId = algorithm_.AlgIdOfSlot(AT_KEYEXCHANGE);
    *key = std::make_shared<SoftKey>(algorithm_, std::move(pkey), algId, 0, false, false);
    return ERROR_SUCCESS;
}

std::string DefaultContainerName() {
    // The password database is read once per user id: a lookup opens and reads /etc/passwd,
    // which would cost every default-container acquire more than the container itself.
    static std::mutex mutex;
    static uid_t cachedUid = static_cast<uid_t>(-1);
    static std::string cachedName;
    uid_t uid = geteuid();
    std::lock_guard<std::mutex> lock(mutex);
    // Reads again when the effective user id has changed, so a process that switches users gets
    // the new user's container.
    if (cachedName.empty() || cachedUid != uid) {
        passwd entry;
        passwd* found = nullptr;
        char buffer[4096];
        // A failed lookup, a user without an entry and an empty name all lead to "default", which
        // is then cached like a real name.
        bool named = getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 &&
                     found != nullptr && found->pw_name != nullptr && *found->pw_name != '\0';
        cachedName = named ? found->pw_name : "default";
        cachedUid = uid;
    }
    // The copy is made before the lock is released, so another thread cannot change the string
    // meanwhile.
    return cachedName;
}

DWORD SoftProvider::Acquire(const std::string& name, DWORD flags,
                            std::shared_ptr<CspContext>* context) {
    // Providers whose traits name the same container set share their containers; the others use
    // their own name.
    ContainerScope scope{traits_.containers != nullptr ? traits_.containers : traits_.name,
                         (flags & CRYPT_MACHINE_KEYSET) != 0};
    DWORD action = flags & (CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET);
    std::string container = name.empty() ? DefaultContainerName() : name;

    // CRYPT_VERIFYCONTEXT is a mask of several bits, so all of them must be set. A partial match
    // goes on to the switch and ends in NTE_BAD_FLAGS.
    if ((action & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
        if ((action & CRYPT_DELETEKEYSET) != 0)
            return NTE_BAD_FLAGS;
        // Tests the name as given, not container, which already has the default filled in; an
        // unnamed verify context must stay ephemeral.
        if (!name.empty() && !traits_.verifyContextOpensContainer)
            return NTE_BAD_FLAGS;
        auto made = std::make_shared<SoftContext>(*this, scope, name);
        if (!name.empty()) {
            DWORD loaded = made->Load();
            // A container that does not exist is no error here: the caller still gets a context
            // for hashing and verifying, without loaded pairs. Other failures are returned.
            if (loaded != ERROR_SUCCESS && loaded != static_cast<DWORD>(NTE_BAD_KEYSET))
                return loaded;
        }
        *context = std::move(made);
        return ERROR_SUCCESS;
    }
    switch (action) {
        case 0: {
            auto made = std::make_shared<SoftContext>(*this, scope, container);
            DWORD loaded = made->Load();
            if (loaded != ERROR_SUCCESS)
                return loaded;
            *context = std::move(made);
            return ERROR_SUCCESS;
        }
        case CRYPT_NEWKEYSET: {
            sqlite3_int64 id = 0;
            // Creating comes first, so its error is returned before a context exists.
            DWORD created = CreateContainer(scope, container, &id);
            if (created != ERROR_SUCCESS)
                return created;
            auto made = std::make_shared<SoftContext>(*this, scope, container);
            made->SetId(id);
            *context = std::move(made);
            return ERROR_SUCCESS;
        }
        case CRYPT_DELETEKEYSET: {
            sqlite3_int64 id = 0;
            DWORD deleted = DeleteContainer(scope, container, &id);
            // Deleting opens no context and leaves *context alone. The id is forgotten only after
            // the deletion succeeded, since otherwise the container is still in use.
            if (deleted == ERROR_SUCCESS)
                ForgetContainer(id);
            return deleted;
        }
        // Reached by combinations such as CRYPT_NEWKEYSET with CRYPT_DELETEKEYSET, which ask for
        // two actions at once.
        default:
            return NTE_BAD_FLAGS;
    }
}

}  // namespace quill::posix

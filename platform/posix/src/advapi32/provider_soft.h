// The built-in software providers: key containers in the user database, keys and hashes in
// OpenSSL. What differs between them, the key algorithm, is a SoftAlgorithm (provider_rsa.cpp,
// provider_sm2.cpp); everything else (containers, slots, persistence, hash objects) is shared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypt_keys.h"
#include "crypt_provider.h"

namespace quill::posix {

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

class SoftAlgorithm;

// A hash object of a software provider. Data streams through OpenSSL. A hash whose signature
// digest depends on the key (SM3 under SM2, where the key's Z value comes first) computes, as
// data comes, that digest for each key pair its context held when it was made, and keeps the
// data for its plain digest and for keys met only later: whole in a context without key pairs
// (a verification context, whose key comes with the check), else only while it is small.
class SoftHash final : public CspHash {
  public:
    // keys: the context's key pairs, for a hash whose digest depends on the key.
    SoftHash(ALG_ID algId, const EVP_MD* md, const SoftAlgorithm* keyed,
             const std::vector<EVP_PKEY*>& keys);
    ~SoftHash() override;
    SoftHash(const SoftHash&) = delete;
    SoftHash& operator=(const SoftHash&) = delete;

    bool ok() const { return ok_; }
    ALG_ID AlgId() const override { return algId_; }
    DWORD HashData(const BYTE* data, DWORD size, DWORD flags) override;
    DWORD GetParam(DWORD param, Bytes* value) override;

    const EVP_MD* Md() const { return md_; }
    // The digest of the data; finishes the hash (no more data after it). NTE_BAD_HASH_STATE for
    // a keyed hash that no longer keeps its data.
    DWORD Digest(Bytes* value);
    // Whether the digest a signature covers depends on the key.
    bool Keyed() const { return keyed_ != nullptr; }
    // That digest for key; finishes the hash. NTE_BAD_HASH_STATE for a key the hash neither
    // followed nor kept the data for.
    DWORD KeyedDigest(EVP_PKEY* key, Bytes* value);
    void Finish() { finished_ = true; }

  private:
    struct KeyedState;

    ALG_ID algId_;
    const EVP_MD* md_;
    const SoftAlgorithm* keyed_;
    bool ok_ = false;
    EVP_MD_CTX* ctx_ = nullptr;
    std::vector<std::unique_ptr<KeyedState>> keyedStates_;
    bool keepAll_ = false;   // the data is kept however long it grows
    bool dataKept_ = false;  // message_ holds all the data so far
    Bytes message_;
    Bytes digest_;
    bool finished_ = false;
};

// A new key pair of an OpenSSL key type ("RSA", "SM2"); configure(ctx) sets its parameters
// before it is made and answers false when it cannot.
template <typename Configure>
DWORD GenerateKeyPair(const char* type, Pkey* key, Configure configure) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* made = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 || !configure(ctx.get()) ||
        EVP_PKEY_generate(ctx.get(), &made) != 1)
        return NTE_FAIL;
    key->reset(made);
    return ERROR_SUCCESS;
}

// What a software provider's key algorithm decides.
class SoftAlgorithm {
  public:
    virtual ~SoftAlgorithm() = default;
    // The slot (AT_KEYEXCHANGE or AT_SIGNATURE) a CryptGenKey ALG_ID names, or 0 if none.
    virtual DWORD SlotOfAlgId(ALG_ID algId) const = 0;
    // The ALG_ID a key pair in a slot reports (KP_ALGID, blob headers).
    virtual ALG_ID AlgIdOfSlot(DWORD keySpec) const = 0;
    // A new key pair; bits is the upper half of CryptGenKey's flags (0: the default size).
    virtual DWORD Generate(DWORD bits, Pkey* key) const = 0;
    virtual bool Owns(const EVP_PKEY* key) const = 0;

    // PUBLICKEYBLOB and PRIVATEKEYBLOB, both ways. ImportBlob reports the blob's ALG_ID and
    // whether it held a private key.
    virtual DWORD ExportBlob(EVP_PKEY* key, ALG_ID algId, DWORD blobType, Bytes* blob) const = 0;
    virtual DWORD ImportBlob(const BYTE* blob, DWORD size, Pkey* key, ALG_ID* algId,
                             bool* isPrivate) const = 0;

    // The hash algorithms CryptCreateHash takes; keyed for those whose signature digest depends
    // on the key, with KeyPrefix giving what is hashed before the data for a key.
    virtual const EVP_MD* HashMd(ALG_ID algId, bool* keyed) const = 0;
    virtual bool KeyPrefix(EVP_PKEY* key, Bytes* prefix) const {
        (void)key, (void)prefix;
        return false;
    }
    virtual DWORD SignatureSize(EVP_PKEY* key) const = 0;
    virtual DWORD Sign(EVP_PKEY* key, SoftHash& hash, DWORD flags, Bytes* signature) const = 0;
    virtual DWORD Verify(EVP_PKEY* key, SoftHash& hash, const BYTE* signature, DWORD size,
                         DWORD flags) const = 0;
};

struct SoftProviderTraits {
    const char* name;
    DWORD version;
    // CRYPT_VERIFYCONTEXT with a container name: Windows' Microsoft providers refuse it
    // (NTE_BAD_FLAGS); token-style providers open that container without prompting.
    bool verifyContextOpensContainer;
    // The user's store where the certificates of its key pairs (KP_CERTIFICATE) are registered.
    const char* certificateStore;
    DWORD type = PROV_RSA_FULL;
    // The provider whose key containers these are: Microsoft's RSA providers share theirs.
    const char* containers = nullptr;  // nullptr: its own
    DWORD defaultBits = 0;             // CryptGenKey's size when none is given (0: the algorithm's)
    bool sha256 = true;                // CALG_SHA_256 hashes
};

// A software provider for one key algorithm.
class SoftProvider final : public CspProvider {
  public:
    SoftProvider(SoftProviderTraits traits, const SoftAlgorithm& algorithm)
        : traits_(traits), algorithm_(algorithm) {}

    const char* Name() const override { return traits_.name; }
    DWORD Type() const override { return traits_.type; }
    DWORD ImplType() const override { return CRYPT_IMPL_SOFTWARE; }
    DWORD Version() const override { return traits_.version; }
    DWORD Acquire(const std::string& name, DWORD flags,
                  std::shared_ptr<CspContext>* context) override;

    const SoftAlgorithm& algorithm() const { return algorithm_; }
    const char* certificateStore() const { return traits_.certificateStore; }
    const SoftProviderTraits& traits() const { return traits_; }

  private:
    SoftProviderTraits traits_;
    const SoftAlgorithm& algorithm_;
};

// The two built-in key algorithms.
const SoftAlgorithm& RsaAlgorithm();
const SoftAlgorithm& Sm2Algorithm();

// The user's default container name (the login name), as Windows uses the user name.
std::string DefaultContainerName();

}  // namespace quill::posix

// The built-in software providers: key containers in the user database, keys and hashes in
// OpenSSL. What differs between them, the key algorithm, is a SoftAlgorithm (provider_rsa.cpp,
// provider_sm2.cpp); everything else (containers, slots, persistence, hash objects) is shared.
#pragma once

#include <memory>
#include <string>

#include "crypt_provider.h"

namespace quill::posix {

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// A hash object of a software provider. Plain digests stream through OpenSSL; a hash whose
// signature needs the whole message (SM3 under SM2, where the key's Z value comes first) keeps
// the message and computes its digest when asked.
class SoftHash final : public CspHash {
  public:
    SoftHash(ALG_ID algId, const EVP_MD* md, bool keepMessage);
    ~SoftHash() override;
    SoftHash(const SoftHash&) = delete;
    SoftHash& operator=(const SoftHash&) = delete;

    bool ok() const { return ctx_ != nullptr || keepMessage_; }
    ALG_ID AlgId() const override { return algId_; }
    DWORD HashData(const BYTE* data, DWORD size, DWORD flags) override;
    DWORD GetParam(DWORD param, Bytes* value) override;

    const EVP_MD* Md() const { return md_; }
    // The digest of the data; finishes the hash (no more data after it).
    DWORD Digest(Bytes* value);
    // The data itself, for hashes that keep it.
    const Bytes& Message() const { return message_; }
    bool KeepsMessage() const { return keepMessage_; }
    void Finish() { finished_ = true; }

  private:
    ALG_ID algId_;
    const EVP_MD* md_;
    bool keepMessage_;
    EVP_MD_CTX* ctx_ = nullptr;
    Bytes message_;
    Bytes digest_;
    bool finished_ = false;
};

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

    // The hash algorithms CryptCreateHash takes; keepMessage for hashes that Sign needs whole.
    virtual const EVP_MD* HashMd(ALG_ID algId, bool* keepMessage) const = 0;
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
};

// A software provider for one key algorithm.
class SoftProvider final : public CspProvider {
  public:
    SoftProvider(SoftProviderTraits traits, const SoftAlgorithm& algorithm)
        : traits_(traits), algorithm_(algorithm) {}

    const char* Name() const override { return traits_.name; }
    DWORD Type() const override { return PROV_RSA_FULL; }
    DWORD ImplType() const override { return CRYPT_IMPL_SOFTWARE; }
    DWORD Version() const override { return traits_.version; }
    DWORD Acquire(const std::string& name, DWORD flags,
                  std::shared_ptr<CspContext>* context) override;

    const SoftAlgorithm& algorithm() const { return algorithm_; }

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

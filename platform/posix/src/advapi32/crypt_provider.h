// The provider (CSP) interface of this layer. Every CryptoAPI provider call resolves its handle,
// checks what is common to all providers (pointers, the size-query protocol, handle kinds) and
// hands the rest to the objects below; a provider is a table of these operations. The built-in
// software providers implement them in provider_soft.cpp over OpenSSL and the user database,
// with the key algorithm in provider_rsa.cpp and provider_sm2.cpp.
//
// Adding a provider (a vendor PKCS#11 module, say): implement CspProvider and the three object
// interfaces, and add the provider to the list in FindProvider() (crypt_providers.cpp). No call
// site changes.
//
// Operations return ERROR_SUCCESS or the error code the caller's GetLastError() should see.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "windows.h"
#include "wincrypt.h"

namespace quill::posix {

using Bytes = std::vector<BYTE>;

class CspHash;

// A key handle's key: a key pair in a container slot, an ephemeral pair, or a public key.
class CspKey {
  public:
    virtual ~CspKey() = default;
    // CryptExportKey without an export key: PUBLICKEYBLOB, PRIVATEKEYBLOB.
    virtual DWORD Export(DWORD blobType, DWORD flags, Bytes* blob) = 0;
    // CryptGetKeyParam / CryptSetKeyParam (KP_ALGID, KP_KEYLEN, KP_CERTIFICATE, ...).
    virtual DWORD GetParam(DWORD param, Bytes* value) = 0;
    virtual DWORD SetParam(DWORD param, const BYTE* data, DWORD flags) = 0;
    // The public half as OpenSSL sees it; owned by the key.
    virtual EVP_PKEY* PublicKey() = 0;
};

// A hash object. Data goes in until the value is read or the hash is signed.
class CspHash {
  public:
    virtual ~CspHash() = default;
    virtual ALG_ID AlgId() const = 0;
    virtual DWORD HashData(const BYTE* data, DWORD size, DWORD flags) = 0;
    // HP_ALGID, HP_HASHSIZE, HP_HASHVAL.
    virtual DWORD GetParam(DWORD param, Bytes* value) = 0;
};

// One acquired context: a named container (or none, for CRYPT_VERIFYCONTEXT) of one provider.
class CspContext {
  public:
    virtual ~CspContext() = default;
    // PP_CONTAINER and PP_UNIQUE_CONTAINER, as UTF-8.
    virtual std::string ContainerName() const = 0;
    // PP_ENUMCONTAINERS: names of this provider's containers, as UTF-8.
    virtual DWORD EnumContainers(std::vector<std::string>* names) = 0;
    // Any CryptGetProvParam number the layer does not answer itself, with Windows' in/out
    // buffer (pbData may carry input, as vendor parameters do) and size protocol.
    virtual DWORD GetExtraParam(DWORD param, BYTE* data, DWORD* size, DWORD flags) = 0;
    virtual DWORD SetParam(DWORD param, const BYTE* data, DWORD flags) = 0;

    virtual DWORD GenKey(ALG_ID algId, DWORD flags, std::shared_ptr<CspKey>* key) = 0;
    virtual DWORD GetUserKey(DWORD keySpec, std::shared_ptr<CspKey>* key) = 0;
    virtual DWORD ImportKey(const BYTE* blob, DWORD size, DWORD flags,
                            std::shared_ptr<CspKey>* key) = 0;
    virtual DWORD ImportPublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info,
                                      std::shared_ptr<CspKey>* key) = 0;

    virtual DWORD CreateHash(ALG_ID algId, DWORD flags, std::unique_ptr<CspHash>* hash) = 0;
    // CryptSignHash with the container's key of that spec; sizeOnly asks for the length alone.
    // The signature is in CryptoAPI order.
    virtual DWORD SignHash(CspHash& hash, DWORD keySpec, DWORD flags, bool sizeOnly,
                           Bytes* signature) = 0;
    virtual DWORD VerifySignature(CspHash& hash, CspKey& key, const BYTE* signature, DWORD size,
                                  DWORD flags) = 0;
};

// A provider as CryptAcquireContext finds it by name.
class CspProvider {
  public:
    virtual ~CspProvider() = default;
    virtual const char* Name() const = 0;  // PP_NAME
    virtual DWORD Type() const = 0;        // PP_PROVTYPE
    virtual DWORD ImplType() const = 0;    // PP_IMPTYPE
    virtual DWORD Version() const = 0;     // PP_VERSION
    // Opens, creates (CRYPT_NEWKEYSET) or deletes (CRYPT_DELETEKEYSET, no context then) the
    // container `name` (UTF-8; empty for the user's default container), or makes a context
    // without one (CRYPT_VERIFYCONTEXT). The flags are already checked for known bits.
    virtual DWORD Acquire(const std::string& name, DWORD flags,
                          std::shared_ptr<CspContext>* context) = 0;
};

// The provider registered under `name` (UTF-8, compared ignoring ASCII case), or nullptr.
CspProvider* FindProvider(const std::string& name);
// Every provider's name and type, the built-in ones first, then the vendor providers.
std::vector<std::pair<std::string, DWORD>> ProviderList();
// The provider used when CryptAcquireContext names none, for a provider type, or nullptr.
CspProvider* DefaultProvider(DWORD provType);

}  // namespace quill::posix

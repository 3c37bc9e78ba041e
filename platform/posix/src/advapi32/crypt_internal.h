// What the certificate, message and PFX code of this layer needs from the providers beyond the
// public CryptoAPI: the OpenSSL key behind a key handle, and conversions between OpenSSL keys and
// the CryptoAPI forms (CERT_PUBLIC_KEY_INFO, PRIVATEKEYBLOB, raw SM2 signatures).
//
// Key algorithms: RSA as rsaEncryption with NULL parameters; SM2 as id-ecPublicKey
// (1.2.840.10045.2.1) with the SM2 curve (1.2.156.10197.1.301) as parameters and the uncompressed
// point as the key. Every function sets the thread's last error when it fails.
#pragma once

#include <openssl/evp.h>

#include <vector>

#include "windows.h"
#include "wincrypt.h"
#include "quill_ids.h"

namespace quill::posix {

// The distinguishing identifier of every SM2 signature made or checked by this layer.
inline constexpr char kSm2DefaultId[] = "1234567812345678";
using ids::kSm2CurveOid;

// A new reference to the public key (or key pair) behind a key handle; the caller frees it with
// EVP_PKEY_free. nullptr with NTE_BAD_KEY for a wrong or stale handle.
EVP_PKEY* PublicKeyOfHandle(HCRYPTKEY key);

// True for a key on the SM2 curve.
bool IsSm2Key(const EVP_PKEY* key);

// A new public key from a CERT_PUBLIC_KEY_INFO, or nullptr with NTE_BAD_ALGID (an algorithm
// other than the two above) or NTE_BAD_PUBLIC_KEY (key bytes that do not decode).
EVP_PKEY* PublicKeyFromInfo(const CERT_PUBLIC_KEY_INFO* info);
// The same from a DER SubjectPublicKeyInfo (NTE_BAD_PUBLIC_KEY when it does not decode). RSA and
// SM2 keys are built from their numbers, other algorithms by OpenSSL's decoder.
EVP_PKEY* PublicKeyFromSpki(const BYTE* spki, size_t size);

// The CERT_PUBLIC_KEY_INFO of a key as one block, the structure first and the data its pointers
// reach after it: what CryptExportPublicKeyInfo writes. The pointers point into the block, so
// copy it to its final place with PublicKeyInfoRelocate().
bool PublicKeyInfoBlock(EVP_PKEY* key, std::vector<BYTE>* block);
// Copies a block made by PublicKeyInfoBlock to `out` (at least block.size() bytes) and points
// the copy's pointers into the copy.
void PublicKeyInfoRelocate(const std::vector<BYTE>& block, BYTE* out);

// The DER SubjectPublicKeyInfo of a CERT_PUBLIC_KEY_INFO, for encoders.
bool EncodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO* info, std::vector<BYTE>* der);

// A PRIVATEKEYBLOB of a key pair that CryptImportKey takes: Windows' RSA2 layout for RSA, this
// layer's SM2 layout (platform/posix/README.md) for SM2. keySpec (AT_KEYEXCHANGE or AT_SIGNATURE)
// chooses the blob's ALG_ID and so the slot the key lands in.
bool PrivateKeyBlob(EVP_PKEY* key, DWORD keySpec, std::vector<BYTE>* blob);

// SM2 signatures: the 64-byte CryptoAPI form (r then s, each 32 bytes, least significant byte
// first) and the DER SEQUENCE { r INTEGER, s INTEGER } of X.509 and PKCS#7.
bool Sm2RawToDer(const BYTE* raw, DWORD rawSize, std::vector<BYTE>* der);
bool Sm2DerToRaw(const BYTE* der, DWORD derSize, std::vector<BYTE>* raw);

}  // namespace quill::posix

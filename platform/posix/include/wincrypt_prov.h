// CryptoAPI provider calls (ADVAPI32, and CRYPT32's public-key info pair): provider contexts, key
// containers, keys, hashes and signatures. Types and constants are in wincrypt.h.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Provider contexts.
BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags);
BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags);
// Gives back one reference, whether it came from acquiring the context or from CryptContextAddRef.
BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
// Each reference added here needs a CryptReleaseContext of its own, or the context stays open.
BOOL WINAPI CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags);
// pdwDataLen goes both ways: the caller sets it to the size of pbData, and the call leaves the
// data's size in it. A null pbData asks for the size alone.
BOOL WINAPI CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags);
BOOL WINAPI CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

// The installed providers, one a call by index (ERROR_NO_MORE_ITEMS past the last).
BOOL WINAPI CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                DWORD* pdwProvType, LPWSTR szProvName, DWORD* pcbProvName);

// Keys.
BOOL WINAPI CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
// The handle returned belongs to the caller, who ends it with CryptDestroyKey; that closes the
// handle and leaves a container's stored key pair in place.
BOOL WINAPI CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey);
// hExpKey is the key that encrypts the exported blob; it is zero for a public key blob, which
// needs no protection.
BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                           BYTE* pbData, DWORD* pdwDataLen);
BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                           DWORD dwFlags, HCRYPTKEY* phKey);
BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                             DWORD dwFlags);
BOOL WINAPI CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

// Public keys as CERT_PUBLIC_KEY_INFO (CRYPT32).
BOOL WINAPI CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                     DWORD dwKeySpec, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo);
BOOL WINAPI CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                       DWORD dwKeySpec, DWORD dwCertEncodingType,
                                       LPSTR pszPublicKeyObjId, DWORD dwFlags, void* pvAuxInfo,
                                       PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo);
// The new key belongs to hCryptProv, so destroy it before releasing that context.
BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey);

// Hashes and signatures.
BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                            HCRYPTHASH* phHash);
// May be called repeatedly to hash data in pieces. By CryptoAPI's rules the hash is finished once
// its value has been read or signed, and further data is then refused.
BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags);
BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash);
// The signature comes out least significant byte first. Formats that store an RSA signature as a
// big-endian number, such as X.509 and PKCS#7, need its bytes reversed.
BOOL WINAPI CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen);
BOOL WINAPI CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen);
// Expects the byte order CryptSignHash produces, so a signature lifted from a certificate has to
// be reversed first. The hash must already have taken in the same data.
BOOL WINAPI CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                  HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);
BOOL WINAPI CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                  HCRYPTKEY hPubKey, LPCSTR szDescription, DWORD dwFlags);

#ifdef __cplusplus
}
#endif

// The generic names, as Windows' headers give them with UNICODE defined.
#define CryptAcquireContext CryptAcquireContextW
// A plain token replacement: it also renames any other identifier spelled this way in a file that
// includes the header. Callers with narrow text must write the A name themselves.
#define CryptSignHash CryptSignHashW
#define CryptVerifySignature CryptVerifySignatureW

// CRYPT32 encoders: structures to DER (CryptEncodeObject), names from text (CertStrToNameW),
// signed certificates and requests (CryptSignAndEncodeCertificate) and binary as text
// (CryptBinaryToStringA). Types and constants with Windows' layouts and values; wincrypt.h
// includes this header.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Structures the encoders take.
typedef struct _CERT_NAME_VALUE {
    DWORD dwValueType;  // CERT_RDN_*
    CERT_RDN_VALUE_BLOB Value;
} CERT_NAME_VALUE, *PCERT_NAME_VALUE;

typedef struct _CERT_EXTENSIONS {
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CERT_EXTENSIONS, *PCERT_EXTENSIONS;

typedef struct _CRYPT_SEQUENCE_OF_ANY {
    DWORD cValue;
    PCRYPT_DER_BLOB rgValue;
} CRYPT_SEQUENCE_OF_ANY, *PCRYPT_SEQUENCE_OF_ANY;

typedef struct _CERT_SIGNED_CONTENT_INFO {
    CRYPT_DER_BLOB ToBeSigned;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CRYPT_BIT_BLOB Signature;  // least significant byte first, as CryptSignHash gives it
} CERT_SIGNED_CONTENT_INFO, *PCERT_SIGNED_CONTENT_INFO;

typedef void*(WINAPI* PFN_CRYPT_ALLOC)(size_t cbSize);
typedef void(WINAPI* PFN_CRYPT_FREE)(void* pv);
typedef struct _CRYPT_ENCODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
} CRYPT_ENCODE_PARA, *PCRYPT_ENCODE_PARA;

typedef struct _CRYPT_DECODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
} CRYPT_DECODE_PARA, *PCRYPT_DECODE_PARA;
#define CRYPT_DECODE_NOCOPY_FLAG 0x1

#define X509_ANY_STRING X509_NAME_VALUE
#define szOID_SUBJECT_KEY_IDENTIFIER "2.5.29.14"

BOOL WINAPI CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                              const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded);
// With CRYPT_ENCODE_ALLOC_FLAG, *(BYTE**)pvEncoded receives a new buffer from pEncodePara's
// allocator, or from LocalAlloc without one.
BOOL WINAPI CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                const void* pvStructInfo, DWORD dwFlags,
                                PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded, DWORD* pcbEncoded);

// The structure of an encoding, laid out in pvStructInfo with everything it points at; the size
// query and ERROR_MORE_DATA answer the whole. With CRYPT_DECODE_ALLOC_FLAG, *(void**)pvStructInfo
// receives a new buffer from pDecodePara's allocator, or from LocalAlloc without one.
BOOL WINAPI CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo,
                                DWORD* pcbStructInfo);
BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                              const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                              void* pvStructInfo, DWORD* pcbStructInfo);

// A Name from its text form (CERT_X500_NAME_STR, CERT_OID_NAME_STR, with the separator and
// CERT_NAME_STR_REVERSE_FLAG flags). Bad text fails with CRYPT_E_INVALID_X500_STRING and
// *ppszError pointing at the offending character.
BOOL WINAPI CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType,
                           void* pvReserved, BYTE* pbEncoded, DWORD* pcbEncoded,
                           LPCWSTR* ppszError);

// Encodes the structure (a CERT_INFO or CERT_REQUEST_INFO), signs the encoding with the key of
// hProv and dwKeySpec, and encodes the signed whole. RSA signature algorithms.
BOOL WINAPI CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                          DWORD dwKeySpec, DWORD dwCertEncodingType,
                                          LPCSTR lpszStructType, const void* pvStructInfo,
                                          PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
                                          const void* pvHashAuxInfo, BYTE* pbEncoded,
                                          DWORD* pcbEncoded);

// Binary as text: base64 (64-character lines, each ended by CR LF), with the PEM lines of a
// certificate, a request or a CRL, hexadecimal (with the characters), or the bytes themselves.
BOOL WINAPI CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                                 LPSTR pszString, DWORD* pcchString);
BOOL WINAPI CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                                 LPWSTR pszString, DWORD* pcchString);

#ifdef __cplusplus
}
#endif

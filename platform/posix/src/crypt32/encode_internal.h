// The structure encoders behind CryptEncodeObject(Ex), for the other encoding calls of the layer
// (CryptSignAndEncodeCertificate).
#pragma once

#include <string>
#include <vector>

#include "windows.h"
#include "wincrypt.h"

namespace quill::posix {

// The DER of a structure as CryptEncodeObject writes it. ERROR_SUCCESS, or the error for
// GetLastError(): ERROR_FILE_NOT_FOUND for a structure type without an encoder, E_INVALIDARG for
// a structure with a missing pointer, CRYPT_E_INVALID_*_STRING for characters a string type
// cannot hold, CRYPT_E_ASN1_ERROR for a malformed OID.
DWORD EncodeStructure(LPCSTR structType, const void* info, std::vector<BYTE>* der);

// The DER of characters as a string of a CERT_RDN_* character type, as X509_UNICODE_NAME_VALUE
// writes it; a character the type cannot hold fails with its CRYPT_E_INVALID_*_STRING and its
// index in *badIndex.
DWORD EncodeCharacters(DWORD valueType, const std::u32string& chars, std::vector<BYTE>* der,
                       DWORD* badIndex);
// True when PrintableString holds the character.
bool IsPrintableCharacter(char32_t c);

}  // namespace quill::posix

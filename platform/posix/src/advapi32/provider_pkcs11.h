// Vendor providers over PKCS#11 modules (pkcs11_modules.h): the USB keys of a provider are the
// slots of its module holding an initialized token (that its URI matches, if it has one), in slot
// order. They answer the vendor parameters 201 to 205 and sign with the token's keys:
//
//   201 (get)  the number of keys, a DWORD
//   202 (get)  flags = key number from 1: the token's serial number, text without trailing blanks
//   203 (get)  flags = key number: the number of certificate objects on the token, a DWORD
//   204 (set)  flags = key number: changes the token's user PIN, old and new PIN from pinentry
//   205 (get)  in: a certificate serial number text, out: the serial number of the token holding
//              a certificate with that serial number (hexadecimal, as listings write serials)
//
// A container is "SERIAL/ID/CERT", the token's serial number, the key's CKA_ID in lower-case
// hexadecimal and a tag of its certificate (a bare "ID": the first token present with that key);
// its key pair signs with CKM_RSA_PKCS over the hash's DigestInfo, only when its public key is
// the certificate's. The token's login, made once with a PIN from pinentry, is kept as PKCS#11
// allows (until the card is pulled, its PIN changed, or the process ends); nothing of the PIN is
// kept.
#pragma once

#include <memory>

#include "crypt_provider.h"
#include "pkcs11_modules.h"

namespace quill::posix {

// The vendor provider of that name (compared ignoring ASCII case), or nullptr. Providers live
// until the process ends.
CspProvider* FindVendorProvider(const std::string& name);

// The Win32 error for a PKCS#11 return value, as smart-card providers give them.
DWORD ErrorOfCkr(CK_RV rv);

}  // namespace quill::posix

// Certificates as quillcert shows them: serial numbers, names, validity, the key a certificate
// points at.
#pragma once

#include <string>
#include <vector>

#include "util/win32.h"

namespace quillcert {

// Lower-case hexadecimal, two digits a byte, as the plug-in writes serial numbers.
std::string SerialText(PCCERT_CONTEXT cert);

// A serial number as people type it: hexadecimal with or without colons or spaces between
// bytes, either letter case, an odd length taken as having a leading zero. The canonical text
// (as SerialText writes it) in out; false for anything that is not hexadecimal.
bool ParseSerial(const std::string& text, std::string* out);

// Whether two canonical serial texts are the same number: leading zero digits (the zero byte DER
// puts before a high bit, say) do not count.
bool SameSerial(const std::string& a, const std::string& b);

std::string Subject(PCCERT_CONTEXT cert);
std::string Issuer(PCCERT_CONTEXT cert);

// "YYYY-MM-DD HH:MM:SS UTC".
std::string TimeText(const FILETIME& when);
// "expired", "not yet valid" or "" for a certificate valid now.
std::string ValidityMark(PCCERT_CONTEXT cert);

bool IsSelfIssued(PCCERT_CONTEXT cert);
// An SM2 public key (the EC key type on the SM2 curve).
bool HasSm2Key(PCCERT_CONTEXT cert);

// The key-provider property as one block, or empty when the certificate has no key.
std::vector<BYTE> KeyProvInfo(PCCERT_CONTEXT cert);
// "provider/container/key spec", or "" without a key.
std::string KeyText(PCCERT_CONTEXT cert);
// The SHA-1 thumbprint in lower-case hexadecimal.
std::string Thumbprint(PCCERT_CONTEXT cert);

}  // namespace quillcert

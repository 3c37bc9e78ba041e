// The steps both request builders take: the subject's encoding, a hash of some bytes in the
// request's context. Each reports its failure and gives an empty result.
#pragma once

#include "engine/crypto_handles.h"
#include "enroll/local_buffer.h"
#include "util/win32.h"

// Both builders' encoding.
constexpr DWORD kRequestEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;  // 0x10001

// The subject text as a Name (CertStrToNameW in the given format); empty after the report
// `failure`.
CLocalBuffer EncodeSubject(const WCHAR* subject, DWORD format, const char* failure);

// A hash object of the algorithm over the bytes; empty after "CryptCreateHash failed" or
// "CryptHashData failed".
CHashHandle HashBytes(HCRYPTPROV provider, ALG_ID algorithm, const BYTE* data, DWORD size);

// What the consent prompt shows of a certificate and of the bytes to be signed: the names, serial
// number and end of validity of a certificate, and SHA-256. OpenSSL on POSIX systems
// (crypto_posix.cpp), CryptoAPI on Windows (crypto_win32.cpp); the rest in crypto.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quill::bridge {

struct CertSummary {
    std::string subject;   // the subject's common name (its whole name when it has none)
    std::string issuer;    // the issuer's common name, likewise
    std::string serial;    // lower-case hex, as the object's CN property gives it
    std::string notAfter;  // "2027-12-31 23:59 UTC"
};

// The summary of a DER certificate; false when the bytes are no certificate.
bool SummarizeCertificate(std::string_view der, CertSummary* summary);

// SHA-256 in pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(std::string_view bytes);
    // The digest in lower-case hex; "" when the platform could not hash.
    std::string HexDigest();

  private:
    bool Final(unsigned char (&digest)[32]);  // the platform's part of HexDigest
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view bytes);

// Bytes as lower-case hex, two digits each.
std::string LowerHex(const unsigned char* bytes, size_t n);

}  // namespace quill::bridge

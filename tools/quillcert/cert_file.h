// Reading the files quillcert is given: certificates in PEM or DER, PKCS#12 files, passwords.
#pragma once

#include <string>
#include <vector>

namespace quillcert {

using Bytes = std::vector<unsigned char>;

// The whole file; false (with "cannot read PATH: reason" in error) when it cannot be read.
bool ReadFile(const std::string& path, Bytes* data, std::string* error);

// The DER certificates of a file: every PEM "CERTIFICATE" block, or the file itself when it
// holds no PEM. False (with a message in error) when a PEM block does not decode.
bool CertificatesOf(const Bytes& file, std::vector<Bytes>* certs, std::string* error);

// The first line of a password file or of standard input, without its line end; at a terminal
// the prompt is shown on standard error and the typing is not echoed. Read without stdio's
// buffers, so no copy outlives the caller's, who wipes it after use.
bool ReadPassword(const std::string& path, const std::string& prompt, std::string* password,
                  std::string* error);

// Overwrites a secret before it is let go.
void Wipe(std::string* secret);
void Wipe(Bytes* secret);

}  // namespace quillcert

// The certificate hash: SHA-1 of a certificate's encoding, as CERT_HASH_PROP_ID gives it and
// as system stores key their rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill::posix::cert {

constexpr size_t kCertHashSize = 20;

std::vector<uint8_t> Sha1(const uint8_t* data, size_t size);
inline std::vector<uint8_t> Sha1(const std::vector<uint8_t>& data) {
    return Sha1(data.data(), data.size());
}

}  // namespace quill::posix::cert

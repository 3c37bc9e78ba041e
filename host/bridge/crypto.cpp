// What the consent prompt's crypto shares on every platform (crypto.h).
#include "bridge/crypto.h"

namespace quill::bridge {

// The high four bits go first and a leading zero digit is kept: 0x0A gives "0a", so n bytes give 2
// * n characters.
std::string LowerHex(const unsigned char* bytes, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 15]);
    }
    return out;
}

std::string Sha256::HexDigest() {
    unsigned char digest[32];
    // A failed Final may leave digest unset, so its bytes are not shown.
    return Final(digest) ? LowerHex(digest, sizeof digest) : std::string();
}

std::string Sha256Hex(std::string_view bytes) {
    Sha256 hash;
    hash.Update(bytes);
    return hash.HexDigest();
}

}  // namespace quill::bridge

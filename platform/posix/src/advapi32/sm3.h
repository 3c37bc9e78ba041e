// SM3, the 256-bit hash of GB/T 32905 (ISO/IEC 10118-3), written for speed: it bounds how fast
// SM2 signs a large file, and OpenSSL's own is plain C with a longer dependency chain per block.
// The rounds (sm3_rounds.h) are unrolled with their constants precomputed; the message
// expansion runs inside them, or on x86-64 in vector registers beside them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::posix {

class Sm3 {
  public:
    static constexpr size_t kDigestSize = 32;
    static constexpr size_t kBlockSize = 64;

    Sm3() { Reset(); }
    void Reset();
    void Update(const void* data, size_t size);
    // Writes the digest and starts over.
    void Final(uint8_t digest[kDigestSize]);

    static void Digest(const void* data, size_t size, uint8_t digest[kDigestSize]) {
        Sm3 sm3;
        sm3.Update(data, size);
        sm3.Final(digest);
    }

    // The compression function used on this processor: "avx512", "ssse3" or "scalar".
    static const char* Implementation();

  private:
    uint32_t state_[8];
    uint8_t buffer_[kBlockSize];
    size_t buffered_;
    uint64_t length_;  // bytes hashed so far
};

// The compression function over `blocks` whole 64-byte blocks, chosen once per process, and the
// portable one (the others: sm3_compress.h).
void Sm3Compress(uint32_t state[8], const uint8_t* data, size_t blocks);
void Sm3CompressScalar(uint32_t state[8], const uint8_t* data, size_t blocks);

}  // namespace quill::posix

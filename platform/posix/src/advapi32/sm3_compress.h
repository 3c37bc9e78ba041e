// The compression functions behind Sm3 (sm3.h): each one this processor can run, the one Sm3
// uses first.
#pragma once

#include <cstddef>
#include <cstdint>

// The vector ones exist where the build defines QUILL_SM3_X86_64 (x86-64 with GCC or Clang).
#ifdef QUILL_SM3_X86_64
#define QUILL_SM3_HAS_VECTOR 1
#else
#define QUILL_SM3_HAS_VECTOR 0
#endif

namespace quill::posix {

using Sm3CompressFunction = void (*)(uint32_t state[8], const uint8_t* data, size_t blocks);

struct Sm3Compressor {
    const char* name;  // "avx512", "ssse3", "scalar"
    Sm3CompressFunction compress;
};

// Those this processor can run, best first; the last is always the portable one.
const Sm3Compressor* Sm3Compressors(size_t* count);

#if QUILL_SM3_HAS_VECTOR
void Sm3CompressAvx512(uint32_t state[8], const uint8_t* data, size_t blocks);
void Sm3CompressSsse3(uint32_t state[8], const uint8_t* data, size_t blocks);
#endif

}  // namespace quill::posix

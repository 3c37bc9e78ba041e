// The compression functions behind Sm3 (sm3.h), for the files that implement it.
#pragma once

#include <cstddef>
#include <cstdint>

// The AVX-512 one exists where the build defines QUILL_SM3_AVX512 (x86-64 with GCC or Clang).
#ifdef QUILL_SM3_AVX512
#define QUILL_SM3_HAS_AVX512 1
#else
#define QUILL_SM3_HAS_AVX512 0
#endif

namespace quill::posix {

#if QUILL_SM3_HAS_AVX512
void Sm3CompressAvx512(uint32_t state[8], const uint8_t* data, size_t blocks);
#endif

}  // namespace quill::posix

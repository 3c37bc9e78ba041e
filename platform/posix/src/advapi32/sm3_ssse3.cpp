// SM3's compression function for x86-64 processors with SSSE3 (nearly all of them) but not
// AVX-512, chosen at run time (sm3.cpp); this file alone is compiled for them.
#include "sm3_compress.h"

#if QUILL_SM3_HAS_VECTOR
#ifndef __SSSE3__
#error "sm3_ssse3.cpp is compiled with -mssse3"
#endif
#include "sm3_vector.h"

namespace quill::posix {
namespace {

template <int n>
QUILL_SM3_INLINE __m128i Rol128(__m128i x) {
    return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

QUILL_SM3_INLINE __m128i Xor3(__m128i a, __m128i b, __m128i c) {
    return _mm_xor_si128(_mm_xor_si128(a, b), c);
}

}  // namespace

void Sm3CompressSsse3(uint32_t state[8], const uint8_t* data, size_t blocks) {
    CompressVector(state, data, blocks);
}

}  // namespace quill::posix
#endif

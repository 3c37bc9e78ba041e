// SM3's compression function for processors with AVX-512 (VL) and BMI2, chosen at run time
// (sm3.cpp); this file alone is compiled for them. A rotate and a three-input XOR take one
// instruction each.
#include "sm3_compress.h"

#if QUILL_SM3_HAS_VECTOR
#if !defined(__AVX512F__) || !defined(__AVX512VL__) || !defined(__BMI2__)
#error "sm3_avx512.cpp is compiled with -mavx512f -mavx512vl -mbmi -mbmi2"
#endif
#include "sm3_vector.h"

namespace quill::posix {
namespace {

template <int n>
QUILL_SM3_INLINE __m128i Rol128(__m128i x) {
    return _mm_rol_epi32(x, n);
}

QUILL_SM3_INLINE __m128i Xor3(__m128i a, __m128i b, __m128i c) {
    return _mm_ternarylogic_epi32(a, b, c, 0x96);
}

}  // namespace

void Sm3CompressAvx512(uint32_t state[8], const uint8_t* data, size_t blocks) {
    CompressVector(state, data, blocks);
}

}  // namespace quill::posix
#endif

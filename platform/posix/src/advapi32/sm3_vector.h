// SM3's compression function with the message expansion in vector registers, for the files
// compiled for a vector instruction set (sm3_ssse3.cpp, sm3_avx512.cpp), each of which defines
// the two operations declared here, Rol128 and Xor3, in its instruction set's best form. The rounds
// are the scalar ones (sm3_rounds.h); what the vector unit takes is the message expansion, four
// words at a time and one block ahead, so that it runs while the rounds' chain leaves the vector
// unit idle. Internal linkage throughout, as in sm3_rounds.h.
#pragma once

#include <immintrin.h>

#include "sm3_rounds.h"

namespace quill::posix {
namespace {

// The message expanded in vector registers, four words at a time, one block ahead: while the
// rounds of a block run (their chain leaves the vector units idle), the next block's words are
// computed between every four rounds. Lane 3 of each four needs the word lane 0 is computing
// (Wj-3 for j + 3): it is computed without it, and since P1 is linear the missing term,
// P1(Wj <<< 15), is added once lane 0 is known.
struct VectorSchedule {
    alignas(16) uint32_t w[68];
    alignas(16) uint32_t wp[64];
};

// Each lane rotated left by n; the XOR of three vectors.
template <int n>
QUILL_SM3_INLINE __m128i Rol128(__m128i x);
QUILL_SM3_INLINE __m128i Xor3(__m128i a, __m128i b, __m128i c);

QUILL_SM3_INLINE __m128i P1(__m128i x) {
    return Xor3(x, Rol128<15>(x), Rol128<23>(x));
}

// Step g (0..15) of expanding a block into `out`: the block's words at step 0, Wj..Wj+3 for
// j = 4 (g + 3) at steps 1..13, the words W' at step 14.
template <unsigned g>
QUILL_SM3_INLINE void ExpandStep(const uint8_t* block, __m128i (&v)[17], VectorSchedule* out) {
    if constexpr (g == 0) {
        const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
        for (unsigned i = 0; i < 4; ++i) {
            v[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), swap);
            _mm_store_si128(reinterpret_cast<__m128i*>(out->w + 4 * i), v[i]);
        }
    } else if constexpr (g <= 13) {
        constexpr unsigned k = g + 3;
        const __m128i w16 = v[k - 4];
        const __m128i w13 = _mm_alignr_epi8(v[k - 3], v[k - 4], 12);
        const __m128i w9 = _mm_alignr_epi8(v[k - 2], v[k - 3], 12);
        const __m128i w6 = _mm_alignr_epi8(v[k - 1], v[k - 2], 8);
        const __m128i w3 = _mm_srli_si128(v[k - 1], 4);
        __m128i x = Xor3(P1(Xor3(w16, w9, Rol128<15>(w3))), Rol128<7>(w13), w6);
        x = _mm_xor_si128(x, P1(Rol128<15>(_mm_slli_si128(x, 12))));
        v[k] = x;
        _mm_store_si128(reinterpret_cast<__m128i*>(out->w + 4 * k), x);
    } else if constexpr (g == 14) {
        for (unsigned k = 0; k < 16; ++k)
            _mm_store_si128(reinterpret_cast<__m128i*>(out->wp + 4 * k),
                            _mm_xor_si128(v[k], v[k + 1]));
    }
}

template <size_t... g>
QUILL_SM3_INLINE void Expand(const uint8_t* block, VectorSchedule* out, std::index_sequence<g...>) {
    __m128i v[17];
    (ExpandStep<g>(block, v, out), ...);
}

// The rounds of one block over its expanded words, expanding the next block (if any) alongside.
struct VectorMessage {
    const VectorSchedule* now;
    const uint8_t* nextBlock;  // nullptr for the last block
    VectorSchedule* next;
    __m128i v[17];

    template <unsigned j>
    QUILL_SM3_INLINE void Ahead() {
        if constexpr (j % 4 == 0)
            if (nextBlock != nullptr)
                ExpandStep<j / 4>(nextBlock, v, next);
    }
    QUILL_SM3_INLINE uint32_t W(unsigned j) const { return now->w[j]; }
    QUILL_SM3_INLINE uint32_t Wp(unsigned j) const { return now->wp[j]; }
};

QUILL_SM3_INLINE void CompressVector(uint32_t state[8], const uint8_t* data, size_t blocks) {
    if (blocks == 0)
        return;
    VectorSchedule schedules[2];
    Expand(data, &schedules[0], std::make_index_sequence<15>());
    CompressWith<VectorMessage>(state, data, blocks,
                                [&](VectorMessage& m, size_t i, const uint8_t* block) {
                                    m.now = &schedules[i % 2];
                                    m.nextBlock = i + 1 < blocks ? block + kSm3Block : nullptr;
                                    m.next = &schedules[(i + 1) % 2];
                                });
}

}  // namespace
}  // namespace quill::posix

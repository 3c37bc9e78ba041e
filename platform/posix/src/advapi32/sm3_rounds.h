// The rounds of SM3's compression function, shared by its implementations (sm3.cpp, and
// sm3_avx512.cpp, which is compiled for processors with AVX-512). One round, with its message
// word Wj and Wj' = Wj ^ Wj+4:
//   SS1 = ((A <<< 12) + E + (Tj <<< j)) <<< 7   SS2 = SS1 ^ (A <<< 12)
//   TT1 = FFj(A, B, C) + D + SS2 + Wj'          TT2 = GGj(E, F, G) + H + SS1 + Wj
//   D = C, C = B <<< 9, B = A, A = TT1          H = G, G = F <<< 19, F = E, E = P0(TT2)
// The rounds are one chain from E to the next E (seven operations long from round 16 on, six
// before), so their speed is that chain's and the number of instructions around it. The
// state's shift is done by renaming, four rounds at a time, so that each round writes only B,
// D, F and H. Everything here has internal linkage: each file that includes it gets its own
// copy, compiled for that file's processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__GNUC__) || defined(__clang__)
#define QUILL_SM3_INLINE inline __attribute__((always_inline))
#else
#define QUILL_SM3_INLINE inline
#endif

namespace quill::posix {
namespace {

constexpr size_t kSm3Block = 64;

constexpr uint32_t Rotl(uint32_t x, unsigned n) {
    return (x << (n & 31)) | (x >> ((32 - n) & 31));
}

// Tj <<< (j mod 32), the constant each round adds.
struct RoundConstants {
    uint32_t t[64];
};
constexpr RoundConstants MakeRoundConstants() {
    RoundConstants c{};
    for (unsigned j = 0; j < 64; ++j)
        c.t[j] = Rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j % 32);
    return c;
}
constexpr RoundConstants kRound = MakeRoundConstants();

QUILL_SM3_INLINE uint32_t LoadBigEndian(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// x as computed, in a register: keeps the compiler from regrouping the sums around it into a
// longer chain (it would fold A <<< 12, E and the constant into one slower three-part lea).
QUILL_SM3_INLINE uint32_t Fixed(uint32_t x) {
#if defined(__GNUC__) || defined(__clang__)
    asm("" : "+r"(x));
#endif
    return x;
}

// The message expanded inside the rounds: round j computes Wj+4.
//   Wj = P1(Wj-16 ^ Wj-9 ^ (Wj-3 <<< 15)) ^ (Wj-13 <<< 7) ^ Wj-6,  P1(X) = X ^ X<<<15 ^ X<<<23
struct InlineMessage {
    uint32_t w[68];

    QUILL_SM3_INLINE void Load(const uint8_t* block) {
        for (unsigned i = 0; i < 16; ++i)
            w[i] = LoadBigEndian(block + 4 * i);
    }
    template <unsigned j>
    QUILL_SM3_INLINE void Ahead() {
        if constexpr (j + 4 >= 16 && j + 4 < 68) {
            constexpr unsigned k = j + 4;
            const uint32_t x = w[k - 16] ^ w[k - 9] ^ Rotl(w[k - 3], 15);
            w[k] = x ^ Rotl(x, 15) ^ Rotl(x, 23) ^ Rotl(w[k - 13], 7) ^ w[k - 6];
        }
    }
    QUILL_SM3_INLINE uint32_t W(unsigned j) const { return w[j]; }
    QUILL_SM3_INLINE uint32_t Wp(unsigned j) const { return w[j] ^ w[j + 4]; }
};

template <class M, unsigned j>
QUILL_SM3_INLINE void Round(uint32_t a, uint32_t& b, uint32_t c, uint32_t& d, uint32_t e,
                            uint32_t& f, uint32_t g, uint32_t& h, M& m) {
    m.template Ahead<j>();
    const uint32_t a12 = Rotl(a, 12);
    // A is ready a few cycles before E: the constant joins it, and E comes in with one add.
    const uint32_t ss1 = Rotl(Fixed(a12 + kRound.t[j]) + e, 7);
    const uint32_t ss2 = ss1 ^ a12;
    uint32_t ff, gg;
    if constexpr (j < 16) {
        ff = a ^ Fixed(b ^ c);  // b and c are older than a and e
        gg = e ^ Fixed(f ^ g);
    } else {
        ff = (a & (b | c)) | (b & c);  // the majority, a (the newest) entering last
        gg = ((f ^ g) & e) ^ g;        // f where e is set, g where not
    }
    d = Fixed(ff + (d + m.Wp(j))) + ss2;
    const uint32_t tt2 = Fixed(gg + (h + m.W(j))) + ss1;
    h = tt2 ^ Rotl(tt2, 9) ^ Rotl(tt2, 17);
    b = Rotl(b, 9);
    f = Rotl(f, 19);
}

template <class M, unsigned j>
QUILL_SM3_INLINE void FourRounds(uint32_t (&v)[8], M& m) {
    auto& [a, b, c, d, e, f, g, h] = v;
    Round<M, j>(a, b, c, d, e, f, g, h, m);
    Round<M, j + 1>(d, a, b, c, h, e, f, g, m);
    Round<M, j + 2>(c, d, a, b, g, h, e, f, m);
    Round<M, j + 3>(b, c, d, a, f, g, h, e, m);
}

template <class M, size_t... group>
QUILL_SM3_INLINE void AllRounds(uint32_t (&v)[8], M& m, std::index_sequence<group...>) {
    (FourRounds<M, group * 4>(v, m), ...);
}

// The state stays in registers from block to block: through memory, each block would add a
// store and a load to the chain.
// prepare(m, i, block) readies the message of block i for its rounds.
template <class M, class Prepare>
QUILL_SM3_INLINE void CompressWith(uint32_t state[8], const uint8_t* data, size_t blocks,
                                   Prepare prepare) {
    uint32_t v[8], start[8];
    std::memcpy(v, state, sizeof v);
    for (size_t i = 0; i < blocks; ++i, data += kSm3Block) {
        M m;
        prepare(m, i, data);
        std::memcpy(start, v, sizeof v);
        AllRounds<M>(v, m, std::make_index_sequence<16>());
        for (unsigned k = 0; k < 8; ++k)
            v[k] ^= start[k];
    }
    std::memcpy(state, v, sizeof v);
}

}  // namespace
}  // namespace quill::posix

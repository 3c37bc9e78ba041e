// SM3 (GB/T 32905): the streaming state, and the choice of compression function, made once per
// process from what the processor offers.
#include "sm3.h"

#include <cstring>

#include "sm3_compress.h"
#include "sm3_rounds.h"

namespace quill::posix {

namespace {

constexpr uint32_t kInitial[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                  0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

struct Available {
    Sm3Compressor list[3];
    size_t count = 0;
};

// The order of the checks is the order of preference, since Sm3Compress takes entry 0. A processor
// with SSSE3 but without AVX-512 gets ssse3, then scalar, with count 2; the unconditional last
// entry means the list is never empty.
Available Find() {
    Available found;
#if QUILL_SM3_HAS_VECTOR
    // A hash may run from a static constructor, before the processor data these checks read has
    // been filled in.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("bmi2"))
        found.list[found.count++] = {"avx512", Sm3CompressAvx512};
    if (__builtin_cpu_supports("ssse3"))
        found.list[found.count++] = {"ssse3", Sm3CompressSsse3};
#endif
    found.list[found.count++] = {"scalar", Sm3CompressScalar};
    return found;
}

const Available& Found() {
    // A function-local static is initialized once even when threads race here, and it keeps the
    // pointers returned by Sm3Compressors valid.
    static const Available found = Find();
    return found;
}

}  // namespace

void Sm3CompressScalar(uint32_t state[8], const uint8_t* data, size_t blocks) {
    CompressWith<InlineMessage>(
        state, data, blocks, [](InlineMessage& m, size_t, const uint8_t* block) { m.Load(block); });
}

const Sm3Compressor* Sm3Compressors(size_t* count) {
    *count = Found().count;
    return Found().list;
}

void Sm3Compress(uint32_t state[8], const uint8_t* data, size_t blocks) {
    Found().list[0].compress(state, data, blocks);
}

const char* Sm3::Implementation() {
    return Found().list[0].name;
}

void Sm3::Reset() {
    std::memcpy(state_, kInitial, sizeof state_);
    buffered_ = 0;
    length_ = 0;
}

void Sm3::Update(const void* data, size_t size) {
    if (size == 0)
        return;  // data may be null
    const auto* p = static_cast<const uint8_t*>(data);
    length_ += size;
    // A partial block must be completed before new data can be compressed. With 10 bytes buffered
    // and 100 arriving, 54 complete the block and the other 46 end up in the buffer.
    if (buffered_ != 0) {
        const size_t take = size < kBlockSize - buffered_ ? size : kBlockSize - buffered_;
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        size -= take;
        if (buffered_ < kBlockSize)
            return;
        Sm3Compress(state_, buffer_, 1);
        buffered_ = 0;
    }
    // Whole blocks are compressed straight from the caller's memory, without passing through
    // buffer_.
    const size_t whole = size / kBlockSize;
    if (whole != 0)
        Sm3Compress(state_, p, whole);
    p += whole * kBlockSize;
    size -= whole * kBlockSize;
    // Fewer than 64 bytes remain here, so buffered_ stays below kBlockSize between calls; Final
    // relies on that when it appends the padding.
    std::memcpy(buffer_, p, size);
    buffered_ = size;
}

void Sm3::Final(uint8_t digest[kDigestSize]) {
    // The padding: a 1 bit, zeros to 56 bytes modulo 64, the length in bits as 64 bits.
    const uint64_t bits = length_ * 8;
    uint8_t tail[2 * kBlockSize] = {};
    std::memcpy(tail, buffer_, buffered_);
    tail[buffered_] = 0x80;
    // The 0x80 byte and the length take 9 bytes: 55 buffered bytes still fit one block (55 + 9 =
    // 64), 56 need a second.
    const size_t total = buffered_ + 1 + 8 <= kBlockSize ? kBlockSize : 2 * kBlockSize;
    // The length is stored big-endian, its lowest byte last in the final block.
    for (unsigned i = 0; i < 8; ++i)
        tail[total - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    Sm3Compress(state_, tail, total / kBlockSize);
    for (unsigned i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(state_[i]);
    }
    Reset();
}

}  // namespace quill::posix

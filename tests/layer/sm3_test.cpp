// The layer's SM3 (sm3.h) and its OpenSSL digest (sm3_digest.h): the standard's two examples,
// then OpenSSL's own SM3 as the reference over lengths around the padding's edges and over data
// fed in pieces of every size, through the class and through EVP.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sm3.h"
#include "sm3_compress.h"
#include "sm3_digest.h"

namespace {

using quill::posix::Sm3;

std::string Hex(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string Ours(const std::vector<uint8_t>& data) {
    uint8_t digest[Sm3::kDigestSize];
    Sm3::Digest(data.data(), data.size(), digest);
    return Hex(digest, sizeof digest);
}

// OpenSSL's own SM3, from the default library context (ours is not in it).
std::string Reference(const uint8_t* data, size_t size) {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    const bool ok = md != nullptr && EVP_Digest(data, size, digest, &length, md, nullptr) == 1;
    EVP_MD_free(md);
    return ok ? Hex(digest, length) : "";
}

std::vector<uint8_t> RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> data(size);
    for (uint8_t& byte : data)
        byte = static_cast<uint8_t>(random());
    return data;
}

TEST(Sm3, StandardExamples) {
    const std::string abc = "abc";
    std::string abcd;
    for (int i = 0; i < 16; ++i)
        abcd += "abcd";
    EXPECT_EQ(Ours({abc.begin(), abc.end()}),
              "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    EXPECT_EQ(Ours({abcd.begin(), abcd.end()}),
              "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

TEST(Sm3, MatchesOpensslAcrossLengths) {
    const std::vector<uint8_t> all = RandomBytes((3 << 20) + 17, 1);
    for (size_t size : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64},
                        size_t{65}, size_t{119}, size_t{120}, size_t{127}, size_t{128},
                        size_t{1000}, size_t{1} << 20, all.size()}) {
        const std::vector<uint8_t> data(all.begin(), all.begin() + size);
        EXPECT_EQ(Ours(data), Reference(data.data(), data.size())) << size << " bytes";
    }
}

// Every compression function this processor can run agrees with the portable one.
TEST(Sm3, CompressionFunctionsAgree) {
    const std::vector<uint8_t> data = RandomBytes(64 * 4099, 2);
    size_t count = 0;
    const quill::posix::Sm3Compressor* compressors = quill::posix::Sm3Compressors(&count);
    ASSERT_GE(count, 1u);
    EXPECT_STREQ(compressors[0].name, Sm3::Implementation());
    EXPECT_EQ(compressors[count - 1].compress, &quill::posix::Sm3CompressScalar);
    for (size_t i = 0; i < count; ++i) {
        for (size_t blocks : {size_t{1}, size_t{2}, size_t{3}, size_t{4099}}) {
            uint32_t tried[8], scalar[8];
            for (unsigned k = 0; k < 8; ++k)
                tried[k] = scalar[k] = 0x01234567u * (k + 1);
            compressors[i].compress(tried, data.data(), blocks);
            quill::posix::Sm3CompressScalar(scalar, data.data(), blocks);
            EXPECT_EQ(0, std::memcmp(tried, scalar, sizeof tried))
                << compressors[i].name << ", " << blocks << " blocks";
        }
    }
}

// Pieces of random sizes, from empty to a few blocks, so that updates end inside, at and across
// block boundaries; through the class and through EVP with our digest, which is also copied
// halfway through.
TEST(Sm3, PiecesOfAnySize) {
    const EVP_MD* md = quill::posix::OurSm3();
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(EVP_MD_get_size(md), 32);
    EXPECT_EQ(EVP_MD_get_block_size(md), 64);
    EXPECT_TRUE(EVP_MD_is_a(md, "SM3"));
    std::mt19937 random(3);
    for (int trial = 0; trial < 20; ++trial) {
        const std::vector<uint8_t> data = RandomBytes(random() % 5000, trial);
        Sm3 sm3;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
        bool copied = false;
        for (size_t at = 0; at < data.size();) {
            const size_t piece = std::min<size_t>(random() % 200, data.size() - at);
            sm3.Update(data.data() + at, piece);
            ASSERT_EQ(EVP_DigestUpdate(ctx, data.data() + at, piece), 1);
            at += piece;
            if (!copied && at >= data.size() / 2) {
                ASSERT_EQ(EVP_MD_CTX_copy_ex(copy, ctx), 1);
                ASSERT_EQ(EVP_DigestUpdate(copy, data.data() + at, data.size() - at), 1);
                copied = true;
            }
        }
        uint8_t digest[Sm3::kDigestSize], viaEvp[EVP_MAX_MD_SIZE], viaCopy[EVP_MAX_MD_SIZE];
        unsigned size = 0, copySize = 0;
        sm3.Final(digest);
        ASSERT_EQ(EVP_DigestFinal_ex(ctx, viaEvp, &size), 1);
        const std::string expected = Reference(data.data(), data.size());
        EXPECT_EQ(Hex(digest, sizeof digest), expected) << data.size() << " bytes";
        EXPECT_EQ(Hex(viaEvp, size), expected) << data.size() << " bytes";
        if (copied) {
            ASSERT_EQ(EVP_DigestFinal_ex(copy, viaCopy, &copySize), 1);
            EXPECT_EQ(Hex(viaCopy, copySize), expected) << data.size() << " bytes, copied";
        }
        EVP_MD_CTX_free(copy);
        EVP_MD_CTX_free(ctx);
        // Final starts over: the same object hashes the next message from the beginning.
        sm3.Update(data.data(), data.size());
        sm3.Final(digest);
        EXPECT_EQ(Hex(digest, sizeof digest), expected);
    }
}

}  // namespace

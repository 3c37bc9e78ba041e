// Base64 of 600,000 bytes (the largest SignData a page can set) in both directions, beside
// OpenSSL's streaming codec (EVP_EncodeUpdate and EVP_DecodeUpdate) in the same run, with the
// same input on both sides: the same bytes to encode, and to decode our own text, whose line
// feeds OpenSSL's decoder skips as ours does (its encoder writes them too, every 64 characters).
// Prints ours / OpenSSL's time for each direction beside its target (at most 2, as a codec that
// also handles line feeds may take).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "util/encodings.h"

namespace {

constexpr int kSize = 600000;

const std::vector<BYTE>& Bytes() {
    static const std::vector<BYTE> bytes = [] {
        std::vector<BYTE> b(kSize);
        for (int i = 0; i < kSize; ++i)
            b[i] = static_cast<BYTE>((i * 131 + 7) & 0xFF);
        return b;
    }();
    return bytes;
}

void Encode(benchmark::State& state) {
    for (auto _ : state) {
        char* text = b64encode(Bytes().data(), kSize);
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BareEncode(benchmark::State& state) {
    std::vector<unsigned char> out(kSize / 48 * 65 + 100);
    for (auto _ : state) {
        EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
        int n = 0, tail = 0;
        EVP_EncodeInit(ctx);
        EVP_EncodeUpdate(ctx, out.data(), &n, Bytes().data(), kSize);
        EVP_EncodeFinal(ctx, out.data() + n, &tail);
        EVP_ENCODE_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void Decode(benchmark::State& state) {
    char* text = b64encode(Bytes().data(), kSize);
    for (auto _ : state) {
        BYTE* bytes = nullptr;
        int length = 0;
        benchmark::DoNotOptimize(b64decode(text, &bytes, &length));
        std::free(bytes);
    }
    std::free(text);
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BareDecode(benchmark::State& state) {
    char* text = b64encode(Bytes().data(), kSize);  // our text, line feeds and all
    const int length = static_cast<int>(std::strlen(text));
    std::vector<unsigned char> out(kSize + 100);
    for (auto _ : state) {
        EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
        int n = 0, tail = 0;
        EVP_DecodeInit(ctx);
        EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text), length);
        EVP_DecodeFinal(ctx, out.data() + n, &tail);
        EVP_ENCODE_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    std::free(text);
    state.SetBytesProcessed(state.iterations() * kSize);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("BareEncode", BareEncode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("b64encode", Encode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BareDecode", BareDecode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("b64decode", Decode)->Unit(benchmark::kMicrosecond);
    auto t = RunRegistered(&argc, argv);
    if (t.count("b64encode") && t.count("BareEncode") && t.count("b64decode") &&
        t.count("BareDecode")) {
        const double encode = t["b64encode"] / t["BareEncode"];
        const double decode = t["b64decode"] / t["BareDecode"];
        std::printf("b64encode / EVP_EncodeUpdate at 600000 bytes: %.2f  (target <= 2.00)%s\n",
                    encode, encode > 2.0 ? "  MISSED" : "");
        std::printf("b64decode / EVP_DecodeUpdate at 600000 bytes: %.2f  (target <= 2.00)%s\n",
                    decode, decode > 2.0 ? "  MISSED" : "");
    }
    return 0;
}

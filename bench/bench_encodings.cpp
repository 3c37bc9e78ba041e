// Base64 of 600,000 bytes (the largest SignData a page can set) in both directions, beside
// OpenSSL's EVP_EncodeBlock and EVP_DecodeBlock over the same bytes in the same run. Prints the
// ratio of each pair (our codec also writes and skips the line feeds; about 1 to 2 is expected).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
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
    std::vector<unsigned char> out(kSize / 3 * 4 + 5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), Bytes().data(), kSize));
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
    std::vector<unsigned char> text(kSize / 3 * 4 + 5);
    const int length = EVP_EncodeBlock(text.data(), Bytes().data(), kSize);
    std::vector<unsigned char> out(kSize + 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), text.data(), length));
    state.SetBytesProcessed(state.iterations() * kSize);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("BareEncode", BareEncode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("b64encode", Encode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BareDecode", BareDecode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("b64decode", Decode)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    CTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    auto& t = collector.times;
    if (t.count("b64encode") && t.count("BareEncode") && t.count("b64decode") &&
        t.count("BareDecode")) {
        std::printf("b64encode / EVP_EncodeBlock at 600000 bytes: %.2f\n",
                    t["b64encode"] / t["BareEncode"]);
        std::printf("b64decode / EVP_DecodeBlock at 600000 bytes: %.2f\n",
                    t["b64decode"] / t["BareDecode"]);
    }
    return 0;
}

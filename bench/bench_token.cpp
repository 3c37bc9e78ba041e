// saGetTokenCount over four simulated tokens (quill-tokensim, through our layer's SetupAPI,
// CreateFileA, DeviceIoControl and named mutexes). The transport waits 50 ms after each send, and
// each token takes three commands, so a call spends 12 x 50 ms = 600 ms waiting by design; what
// is left over is our own work (enumeration, opening, locks, frames, the simulator's answers).
// Prints the waits, the call's time, and the work per token beside its target (at most 5 ms).
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstdio>
#include <string>

#include "sim_process.h"
#include "ukey/token_query.h"
#include "ukey/token_transport.h"

namespace {

constexpr int kTokens = 4;
constexpr int kCommandsPerToken = 3;
constexpr double kWaitsMs = kTokens * kCommandsPerToken * kTokenSettleMs;

void TokenCount(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(CTokenQuery::Instance()->saGetTokenCount());
}

}  // namespace

int main(int argc, char** argv) {
    std::string config;
    for (int i = 1; i <= kTokens; ++i)
        config += "[bench" + std::to_string(i) + "]\nsn = BENCH000" + std::to_string(i) + "\n";
    tokensim::SimProcess sim(config);
    if (!sim.ok()) {
        std::fprintf(stderr, "bench_token: the simulator did not start\n");
        return 1;
    }
    tokensim::TokenSimEnvironment env(sim.dir());
    if (CTokenQuery::Instance()->saGetTokenCount() != kTokens) {
        std::fprintf(stderr, "bench_token: the simulated tokens were not all counted\n");
        return 1;
    }
    benchmark::RegisterBenchmark("saGetTokenCount/4 tokens", TokenCount)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    CTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    auto& t = collector.times;
    const auto found = t.find("saGetTokenCount/4 tokens/iterations:5/real_time");
    if (found != t.end()) {
        const double callMs = found->second;
        const double perToken = (callMs - kWaitsMs) / kTokens;
        std::printf("saGetTokenCount, 4 tokens: %.1f ms = waits %.0f ms + own work %.2f ms per token"
                    "  (target <= 5.00 ms per token)%s\n",
                    callMs, kWaitsMs, perToken, perToken > 5.0 ? "  MISSED" : "");
    }
    return 0;
}

// saGetTokenCount over four simulated tokens (quill-tokensim, through our layer's SetupAPI,
// CreateFileA, DeviceIoControl and named mutexes). The transport waits 50 ms after each send, and
// each token takes three commands, so a call spends 12 x 50 ms = 600 ms waiting by design; what
// is left over is our own work (enumeration, opening, locks, frames, the simulator's answers).
// Prints the waits, the call's time, and the work per token beside its target (at most 5 ms).
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sim_process.h"
#include "ukey/token_query.h"
#include "ukey/token_transport.h"

namespace {

constexpr int kTokens = 4;
constexpr int kCommandsPerToken = 3;
constexpr double kWaitsMs = kTokens * kCommandsPerToken * kTokenSettleMs;

// Processor seconds the process pid has used (user and system), or -1.
double CpuSeconds(int pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return -1;
    char text[1024] = "";
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // After the command's closing parenthesis: state, then fields 4 to 13, then utime, stime.
    const char* p = std::strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                                    &utime, &stime) != 2)
        return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void TokenCount(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(CTokenQuery::Instance()->saGetTokenCount());
}

}  // namespace

int main(int argc, char** argv) {
    std::string config;
    for (int i = 1; i <= kTokens; ++i)
        config += "[" + tokensim::OwnName("bench" + std::to_string(i)) + "]\nsn = BENCH000" +
                  std::to_string(i) + "\n";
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
    auto t = RunRegistered(&argc, argv);
    const auto found = t.find("saGetTokenCount/4 tokens/iterations:5/real_time");
    if (found != t.end()) {
        const double callMs = found->second;
        const double perToken = (callMs - kWaitsMs) / kTokens;
        std::printf(
            "saGetTokenCount, 4 tokens: %.1f ms = waits %.0f ms + own work %.2f ms per token"
            "  (target <= 5.00 ms per token)%s\n",
            callMs, kWaitsMs, perToken, perToken > 5.0 ? "  MISSED" : "");
    }
    // Processor time per call, ours and the simulated tokens' (which stand for the devices).
    constexpr int kCalls = 5;
    const double ownStart = OwnCpuSeconds(), simStart = CpuSeconds(sim.pid());
    for (int i = 0; i < kCalls; ++i)
        if (CTokenQuery::Instance()->saGetTokenCount() != kTokens)
            std::printf("saGetTokenCount: a token went missing\n");
    const double own = (OwnCpuSeconds() - ownStart) / kCalls;
    const double simulated = (CpuSeconds(sim.pid()) - simStart) / kCalls;
    std::printf(
        "processor time per saGetTokenCount call (4 tokens): ours %.2f ms, the simulated "
        "tokens %.2f ms (clock ticks of %.0f ms)\n",
        own * 1e3, simStart >= 0 ? simulated * 1e3 : -1.0, 1e3 / double(sysconf(_SC_CLK_TCK)));
    return 0;
}

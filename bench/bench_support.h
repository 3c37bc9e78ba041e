// Shared by the benchmarks: a reporter that keeps each run's time by name, so a program can print
// its comparisons after the table, and a throw-away user database for the CryptoAPI calls.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

class CTimeCollector : public benchmark::ConsoleReporter {
  public:
    CTimeCollector() : ConsoleReporter(OO_Tabular) {}  // no colours: the summary lines follow
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// Points QUILLMARK_HOME at a new temporary folder; call before the first CryptoAPI call. Returns
// the folder, or an empty text if none could be made.
inline std::string UseFreshQuillmarkHome(const char* tag) {
    std::string dir = std::string("/tmp/quillmark-bench-") + tag + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        return std::string();
    setenv("QUILLMARK_HOME", dir.c_str(), 1);
    return dir;
}

using BenchFunction = void (*)(benchmark::State&);

// Runs each benchmark at each size, sizes in the order given (a store that only grows is set up
// once per size), and returns the times by "NAME/SIZE".
inline std::map<std::string, double> RunAtSizes(
    int* argc, char** argv, std::initializer_list<std::pair<const char*, BenchFunction>> benches,
    std::initializer_list<int> sizes) {
    for (int n : sizes)
        for (const auto& bench : benches)
            benchmark::RegisterBenchmark(bench.first, bench.second)
                ->Arg(n)
                ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(argc, argv);
    CTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    return collector.times;
}

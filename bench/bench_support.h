// Shared by the benchmarks: a reporter that keeps each run's time by name, so a program can print
// its comparisons after the table, and a throw-away user database for the CryptoAPI calls.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <map>
#include <string>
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

// The bridge's JSON reader on one object of many members filling a request at the size limit
// (8 MiB, as a page could send it), beside a plain pass over the same bytes in the same run (each
// byte looked at once, counting the quotes). Prints the time of both and their ratio: the reader
// must stay linear in the size, well under a second.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "bridge/frames.h"
#include "bridge/json.h"

namespace {

const std::string& Request() {
    static const std::string text = [] {
        std::string t = "{";
        for (size_t n = 0; t.size() < quill::bridge::kMaxRequest - 64; ++n)
            t += "\"member" + std::to_string(n) + "\":\"v" + std::to_string(n) + "\",";
        t.back() = '}';
        return t;
    }();
    return text;
}

void Parse(benchmark::State& state) {
    const std::string& text = Request();
    for (auto _ : state) {
        quill::bridge::json::Value v;
        std::string error;
        if (!quill::bridge::json::Parse(text, &v, &error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(v.members().size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void PlainPass(benchmark::State& state) {
    const std::string& text = Request();
    for (auto _ : state) {
        size_t quotes = 0;
        for (char c : text)
            quotes += c == '"';
        benchmark::DoNotOptimize(quotes);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
    Request();
    benchmark::RegisterBenchmark("PlainPass", PlainPass)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("json::Parse", Parse)->Unit(benchmark::kMillisecond);
    auto t = RunRegistered(&argc, argv);
    if (t.count("json::Parse") && t.count("PlainPass")) {
        // Google Benchmark reports in the unit asked for: milliseconds here.
        const double parse = t["json::Parse"];
        std::printf(
            "json::Parse of an 8 MiB object of %zu bytes: %.1f ms (target < 1000 ms)%s; "
            "plain pass %.2f ms, ratio %.0f\n",
            Request().size(), parse, parse >= 1000 ? "  MISSED" : "", t["PlainPass"],
            parse / t["PlainPass"]);
    }
    return 0;
}

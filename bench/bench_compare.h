// Side-by-side figures for the benchmarks: two sides doing the same work run in turns, the order
// swapped every round, so that a machine shared with other work slows both alike; each figure is
// the median of the rounds' ratios with their minimum and maximum. A side reports the time of one
// operation in its round, or a negative number when its result did not check out (a figure from
// a wrong result is no figure). Also: a new process of this program for cold first calls, with
// its peak resident size, and the machine's load, printed beside the figures.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Spread {
    double median = 0, min = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.min = v.front();
    s.max = v.back();
    return s;
}

struct Comparison {
    std::vector<double> ours, base, ratio;  // per round: seconds a side took, ours / base
    std::string failure;                    // the side whose result did not check out
    bool ok() const { return failure.empty() && !ratio.empty(); }
};

// Runs ours and base `rounds` times each, in turns, the first of each round alternating.
inline Comparison Interleave(int rounds, const std::function<double()>& ours,
                             const std::function<double()>& base) {
    Comparison c;
    for (int round = 0; round < rounds && c.failure.empty(); ++round) {
        double a = 0, b = 0;
        if (round % 2 == 0) {
            a = ours();
            b = a >= 0 ? base() : 0;
        } else {
            b = base();
            a = b >= 0 ? ours() : 0;
        }
        if (a < 0 || b < 0 || (b == 0 && a == 0)) {
            c.failure = a < 0 ? "ours" : "the baseline";
            break;
        }
        c.ours.push_back(a);
        c.base.push_back(b);
        c.ratio.push_back(b > 0 ? a / b : 0);
    }
    return c;
}

// "1.23 ms" or "456 us" or "1.23 s".
inline std::string Duration(double seconds) {
    char text[32];
    if (seconds >= 1)
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    else if (seconds >= 1e-3)
        std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    return text;
}

// The figure of a comparison: the median ratio (min, max, rounds; both sides' median times,
// named).
inline std::string Figure(const Comparison& c, const char* oursName, const char* baseName) {
    const Spread r = SpreadOf(c.ratio);
    char text[256];
    std::snprintf(text, sizeof text, "%.3fx (min %.3f, max %.3f, %zu rounds; %s %s, %s %s)",
                  r.median, r.min, r.max, c.ratio.size(), oursName,
                  Duration(SpreadOf(c.ours).median).c_str(), baseName,
                  Duration(SpreadOf(c.base).median).c_str());
    return text;
}

// One line: what, the figure, and the goal: at most `limit` when atMost, else at least `limit`.
// Returns whether the goal was met.
inline bool Report(const std::string& what, const Comparison& c, double limit, bool atMost = true,
                   const char* oursName = "ours", const char* baseName = "base") {
    if (!c.ok()) {
        std::printf("%s\n  FAILED (%s: result did not check out)\n", what.c_str(),
                    c.failure.empty() ? "no rounds" : c.failure.c_str());
        return false;
    }
    const Spread r = SpreadOf(c.ratio);
    const bool met = atMost ? r.median <= limit : r.median >= limit;
    std::printf("%s\n  %s  goal %s %.2f: %s\n", what.c_str(), Figure(c, oursName, baseName).c_str(),
                atMost ? "<=" : ">=", limit, met ? "ok" : "MISSED");
    std::fflush(stdout);
    return met;
}

// The same line for a figure that explains another and has no goal of its own.
inline void Explain(const std::string& what, const Comparison& c, const char* oursName,
                    const char* baseName) {
    if (!c.ok())
        std::printf("%s\n  FAILED (%s: result did not check out)\n", what.c_str(),
                    c.failure.empty() ? "no rounds" : c.failure.c_str());
    else
        std::printf("%s\n  %s\n", what.c_str(), Figure(c, oursName, baseName).c_str());
    std::fflush(stdout);
}

// The load averages, as uptime shows them: the figures beside them were measured under that.
inline void PrintLoad(const char* program) {
    char text[128] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fgets(text, sizeof text, f) == nullptr)
            std::strcpy(text, "?");
        std::fclose(f);
    }
    text[std::strcspn(text, "\n")] = '\0';
    std::printf("%s: load average %s on %ld processors\n", program, text,
                sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);
}

struct ChildRun {
    bool ok = false;
    double seconds = 0;  // from fork to exit, as the parent sees it
    double peakMib = 0;  // the child's peak resident size
    std::string output;  // what it wrote to standard output
};

// Runs `program args...` (this program when program is empty) as a new process, with `env`
// entries ("NAME=value") added to the environment, and waits for it.
inline ChildRun RunProcess(std::string program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {}) {
    ChildRun run;
    if (program.empty()) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return run;
        program.assign(self, size_t(n));
    }
    int out[2];
    if (pipe(out) != 0)
        return run;
    const double start = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return run;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            run.output.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.seconds = Now() - start;
    run.peakMib = double(usage.ru_maxrss) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// A number the child printed after "key=" (e.g. "first=0.0123"), or -1.
inline double Field(const std::string& output, const char* key) {
    const std::string k = std::string(key) + "=";
    const size_t at = output.find(k);
    return at == std::string::npos ? -1 : std::atof(output.c_str() + at + k.size());
}

}  // namespace bench

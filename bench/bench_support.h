// Shared by the benchmarks: a reporter that keeps each run's time by name, so a program can print
// its comparisons after the table, and a throw-away user database for the CryptoAPI calls.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdlib.h>

#include <cstring>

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

// Points QUILLMARK_HOME at a new temporary folder (keys stored unwrapped); call before the first
// CryptoAPI call. Returns the folder, or an empty text if none could be made.
inline std::string UseFreshQuillmarkHome(const char* tag) {
    std::string dir = std::string("/tmp/quillmark-bench-") + tag + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        return std::string();
    setenv("QUILLMARK_HOME", dir.c_str(), 1);
    // A throw-away database of throw-away keys: stored without a keyring's wrapping.
    setenv("QUILLMARK_UNWRAPPED_KEYS", "1", 1);
    return dir;
}

using BenchFunction = void (*)(benchmark::State&);

// Runs the benchmarks registered so far (with the command line's options), printing them, and
// returns their times by name.
inline std::map<std::string, double> RunRegistered(int* argc, char** argv) {
    benchmark::Initialize(argc, argv);
    CTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    return collector.times;
}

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
    return RunRegistered(argc, argv);
}

// One self-signed certificate with a four-byte serial number, and copies of it that differ only
// in those bytes, patched in place (neither the stores nor the listing check signatures).
class CCertTemplate {
  public:
    CCertTemplate(long serialBase,
                  std::initializer_list<std::pair<const char*, const char*>> subject) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serialBase);
        auto* name = X509_get_subject_name(cert);  // (wincrypt.h takes the type's name as a macro)
        for (const auto& [field, value] : subject)
            X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert, &der);
        m_der.assign(der, der + length);
        OPENSSL_free(der);
        X509_free(cert);
        EVP_PKEY_free(key);
        // The serial's INTEGER: tag, length 4, then the base's first byte and three zeros.
        const unsigned char serial[] = {0x02, 0x04, static_cast<unsigned char>(serialBase >> 24),
                                        0x00, 0x00, 0x00};
        for (size_t i = 0; i + sizeof serial <= m_der.size(); ++i)
            if (std::memcmp(&m_der[i], serial, sizeof serial) == 0) {
                m_serialOffset = i + 2;
                break;
            }
    }

    // The encoding with the given serial number.
    const std::vector<unsigned char>& WithSerial(long serial) {
        for (int b = 0; b < 4; ++b)
            m_der[m_serialOffset + b] = static_cast<unsigned char>(serial >> (8 * (3 - b)));
        return m_der;
    }

  private:
    std::vector<unsigned char> m_der;
    size_t m_serialOffset = 0;
};

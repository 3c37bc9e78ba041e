// GetSignData, the whole raw-signature operation (default context, signer lookup in the store, the
// certificate's own container, hash, signature, result text), over 1 KB and over 599,999 bytes with
// RSA-2048 and SM2, beside the bare provider signature of the same data in the same run
// (CryptCreateHash, CryptHashData and CryptSignHashW on an open context of the same key). Each
// runs five times; the medians count. Prints the operation's overhead per signature over the bare
// signature (target: at most 5 %). Also prints the bare signature with the container opened for
// each signature, as the operation must open it: what remains between that and the operation is
// the plug-in's own cost, and the engine's lookup (default context, signer in the store) alone.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "bench_signers.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/algorithms.h"
#include "engine/crypto_csp.h"
#include "engine/crypto_handles.h"
#include "engine/serial_number.h"
#include "operations/implement_csp.h"

namespace {

const size_t kSizes[] = {1024, 599999};

std::vector<CSigner> g_signers;

void GetSignData(benchmark::State& state, const CSigner* signer, size_t size) {
    auto csp = std::make_unique<CImplementCSP>();
    csp->SetCN(signer->serial.c_str());
    csp->SetHashAlgorithm(signer->hash);
    csp->SetSignData(Data(size).c_str());
    for (auto _ : state) {
        char* text = csp->GetSignData();
        if (text == nullptr || text[0] == 'E') {
            state.SkipWithError("GetSignData failed");
            std::free(text);
            break;
        }
        std::free(text);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BareSignature(benchmark::State& state, const CSigner* signer, size_t size) {
    const std::string data = Data(size);
    CProvHandle prov;
    if (!CryptAcquireContextW(prov.put(), signer->container.c_str(), signer->provider.c_str(),
                              PROV_RSA_FULL, 0)) {
        state.SkipWithError("CryptAcquireContextW failed");
        return;
    }
    std::vector<BYTE> signature(512);
    for (auto _ : state) {
        CHashHandle hash;
        DWORD length = DWORD(signature.size());
        if (!CryptCreateHash(prov.get(), signer->algid, 0, 0, hash.put()) ||
            !CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()), DWORD(size),
                           0) ||
            !CryptSignHashW(hash.get(), signer->keySpec, nullptr, 0, signature.data(), &length)) {
            state.SkipWithError("bare signature failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The bare signature with the context acquired for each one, as the operation must: how much of
// the operation's cost is opening the key container (loading and preparing the key).
void AcquireAndSign(benchmark::State& state, const CSigner* signer, size_t size) {
    const std::string data = Data(size);
    std::vector<BYTE> signature(512);
    for (auto _ : state) {
        CProvHandle prov;
        CHashHandle hash;
        DWORD length = DWORD(signature.size());
        if (!CryptAcquireContextW(prov.put(), signer->container.c_str(), signer->provider.c_str(),
                                  PROV_RSA_FULL, 0) ||
            !CryptCreateHash(prov.get(), signer->algid, 0, 0, hash.put()) ||
            !CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()), DWORD(size),
                           0) ||
            !CryptSignHashW(hash.get(), signer->keySpec, nullptr, 0, signature.data(), &length)) {
            state.SkipWithError("signature with a fresh context failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The engine's steps before the signature, on their own: the default context and the signer
// lookup in the store, what GetSignData adds to the acquire-and-sign above.
void EngineLookup(benchmark::State& state, const CSigner* signer) {
    for (auto _ : state) {
        CCryptoCSP engine;
        engine.SetHashAlgid(signer->algid);
        if (!engine.AcquireContext() || !engine.CSPGetSignerCert(signer->serial.c_str())) {
            state.SkipWithError("the engine's lookup failed");
            break;
        }
    }
}

std::string Label(const char* what, const CSigner& s, size_t size) {
    return std::string(what) + "/" + s.name + "/" + std::to_string(size);
}

}  // namespace

int main(int argc, char** argv) {
    // A throw-away user database, set before the first CryptoAPI call.
    const std::string home = UseFreshQuillmarkHome("sign");
    if (home.empty())
        return 1;
    const std::string work = std::string(home) + "/pki";
    std::system(("mkdir -m 700 '" + work + "'").c_str());
    if (!AddSigner(work, "rsa", "rsa", "sha1", CALG_SHA1, L"MY", &g_signers) ||
        !AddSigner(work, "sm2", "sm2", "sm3", CALG_SM3, L"ORVEN", &g_signers)) {
        std::fprintf(stderr, "cannot set up the signers in %s\n", home.c_str());
        return 1;
    }

    for (const CSigner& s : g_signers) {
        for (size_t size : kSizes) {
            benchmark::RegisterBenchmark(Label("BareSignature", s, size).c_str(), BareSignature, &s,
                                         size)
                ->Unit(benchmark::kMicrosecond)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true);
            benchmark::RegisterBenchmark(Label("AcquireAndSign", s, size).c_str(), AcquireAndSign,
                                         &s, size)
                ->Unit(benchmark::kMicrosecond)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true);
            benchmark::RegisterBenchmark(Label("GetSignData", s, size).c_str(), GetSignData, &s,
                                         size)
                ->Unit(benchmark::kMicrosecond)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true);
        }
    }
    for (const CSigner& s : g_signers)
        benchmark::RegisterBenchmark(("EngineLookup/" + s.name).c_str(), EngineLookup, &s)
            ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    CTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    int missed = 0;
    auto& t = collector.times;
    auto median = [&t](const std::string& name) {
        auto it = t.find(name + "/repeats:5_median");
        return it != t.end() ? it->second : 0.0;
    };
    for (const CSigner& s : g_signers) {
        for (size_t size : kSizes) {
            const double op = median(Label("GetSignData", s, size));
            const double bare = median(Label("BareSignature", s, size));
            const double fresh = median(Label("AcquireAndSign", s, size));
            if (op <= 0 || bare <= 0)
                continue;
            const double overhead = 100.0 * (op - bare) / bare;
            missed += overhead > 5.0;
            std::printf(
                "GetSignData overhead over the bare signature, %s, %zu bytes: %+.1f %%  "
                "(target <= 5 %%)%s\n",
                s.name.c_str(), size, overhead, overhead > 5.0 ? "  MISSED" : "");
            if (fresh > 0)
                std::printf(
                    "  the bare signature with the container opened for it: %+.1f %%; "
                    "GetSignData over that: %+.1f %%\n",
                    100.0 * (fresh - bare) / bare, 100.0 * (op - fresh) / fresh);
        }
    }
    std::system(("rm -rf '" + std::string(home) + "'").c_str());
    if (missed > 0)
        std::printf("%d of the operations miss the target\n", missed);
    return 0;
}

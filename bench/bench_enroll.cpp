// CreateX509ReqData beside a bare CryptGenKey of the same size in the same run: the request's
// cost over the key generation it contains (opening the container, the name, the attributes and
// extensions, the export, the digest, the signature and the encodings). Both generate into a
// container of their own, replacing its uncertified pair each time, as a page that enrolls again
// does. Prints the ratios of the medians of five runs (RSA: at most 1.10); SM2 key generation is
// cheap, so its ratio shows the fixed cost of a request rather than a share of the generation.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_support.h"
#include "engine/crypto_handles.h"
#include "operations/implement_csp.h"

namespace {

const char kRsaCsp[] = "Microsoft Enhanced Cryptographic Provider v1.0";
const char kSm2Csp[] = "Quillmark SM2 Cryptographic Service Provider";
const WCHAR kRsaCspW[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
const WCHAR kSm2CspW[] = L"Quillmark SM2 Cryptographic Service Provider";

// key type 0, 1, 2 as the request takes it; the bare generation's ALG_ID and flags to match.
struct KeyKind {
    const WCHAR* cspW;
    const char* csp;
    ALG_ID algId;
    DWORD flags;
};
const KeyKind kKinds[] = {{kRsaCspW, kRsaCsp, AT_SIGNATURE, 0x04000001},
                          {kRsaCspW, kRsaCsp, AT_SIGNATURE, 0x08000001},
                          {kSm2CspW, kSm2Csp, 0x3E00, 0x01000001}};

void BareGenKey(benchmark::State& state) {
    const KeyKind& kind = kKinds[state.range(0)];
    for (auto _ : state) {
        CProvHandle prov;
        if (!CryptAcquireContextW(prov.put(), L"bench-bare", kind.cspW, PROV_RSA_FULL, 0) &&
            !CryptAcquireContextW(prov.put(), L"bench-bare", kind.cspW, PROV_RSA_FULL,
                                  CRYPT_NEWKEYSET)) {
            state.SkipWithError("CryptAcquireContext failed");
            return;
        }
        CKeyHandle key;
        if (!CryptGenKey(prov.get(), kind.algId, kind.flags, key.put())) {
            state.SkipWithError("CryptGenKey failed");
            return;
        }
    }
}

void Request(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const KeyKind& kind = kKinds[type];
    auto ops = std::make_unique<CImplementCSP>();
    for (auto _ : state) {
        char* text = ops->CreateX509ReqData(kind.csp, "bench-request", 2, type, "CN=Bench,O=Bank");
        const bool failed = text == nullptr || std::string(text) == "E:1000";
        std::free(text);
        if (failed) {
            state.SkipWithError("CreateX509ReqData failed");
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string home = UseFreshQuillmarkHome("enroll");
    if (home.empty())
        return 1;
    // RSA generation times scatter widely (the prime search): each side runs five times and the
    // medians are compared.
    const int iterations[] = {100, 20, 500};
    constexpr int kRepetitions = 5;
    for (int type = 0; type < 3; ++type) {
        for (auto [name, fn] : {std::pair<const char*, BenchFunction>{"BareGenKey", BareGenKey},
                                {"Request", Request}})
            benchmark::RegisterBenchmark(name, fn)
                ->Arg(type)
                ->Iterations(iterations[type])
                ->Repetitions(kRepetitions)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond);
    }
    const auto times = RunRegistered(&argc, argv);
    // The median of a benchmark's runs at a key type, found by its name's start and end.
    auto median = [&times](const std::string& name, int type) {
        const std::string head = name + "/" + std::to_string(type) + "/";
        for (const auto& [key, time] : times)
            if (key.rfind(head, 0) == 0 && key.size() > 7 &&
                key.compare(key.size() - 7, 7, "_median") == 0)
                return time;
        return 0.0;
    };
    const char* labels[] = {"RSA 1024", "RSA 2048", "SM2"};
    for (int type = 0; type < 3; ++type) {
        const double request = median("Request", type), bare = median("BareGenKey", type);
        if (request > 0 && bare > 0)
            std::printf("CreateX509ReqData / bare CryptGenKey, %s, medians: %.2f%s\n", labels[type],
                        request / bare,
                        type < 2 ? " (at most 1.10)" : " (the fixed cost of a request)");
    }
    std::system((std::string("rm -rf '") + home + "'").c_str());
    return 0;
}

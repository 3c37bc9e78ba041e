// GetUKeyCount over two vendor providers on SoftHSM2 (four tokens, made by
// tests/ukey/make_tokens.sh), beside the bare PKCS#11 calls it needs: for each provider
// C_GetSlotList twice (size, then list) and C_GetTokenInfo for each slot, on the same module.
#include <p11-kit/p11-kit.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ukey/ukey_manager.h"

namespace {

// Set by main before the benchmarks run; BareSlotCalls uses it without a null check.
CK_FUNCTION_LIST* g_module = nullptr;

void GetUKeyCount(benchmark::State& state) {
    CUKeyManager manager;
    // The csp names must match the names on the left in the ukey-providers.conf that main writes,
    // since they tie each vendor to its module.
    manager.SetUKeyVendor(
        "<vendors><vendor csp=\"Bench Vendor A\"/><vendor csp=\"Bench Vendor B\"/></vendors>");
    short count = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(count = manager.GetUKeyCount());
    // Vendor A's line names the whole module and so counts all four tokens; vendor B's URI narrows
    // the same module to token=Beta, which adds one. Only the last iteration's count is checked.
    if (count != 5)
        state.SkipWithError("GetUKeyCount is not 4 + 1");
}

// Both rounds ask the same unfiltered module, so four initialized tokens give 8 here, not the 5 of
// GetUKeyCount; only the cost of the calls is compared.
void BareSlotCalls(benchmark::State& state) {
    CK_SLOT_ID slots[16];
    CK_TOKEN_INFO info;
    for (auto _ : state) {
        size_t tokens = 0;
        for (int provider = 0; provider < 2; ++provider) {
            CK_ULONG count = 0;
            g_module->C_GetSlotList(CK_TRUE, nullptr, &count);
            // Going in, count is the room in slots; coming back, it is the number of slots listed.
            // The size from the first call is dropped, as that call is made only for its cost.
            count = 16;
            g_module->C_GetSlotList(CK_TRUE, slots, &count);
            for (CK_ULONG i = 0; i < count; ++i)
                if (g_module->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
                    (info.flags & CKF_TOKEN_INITIALIZED) != 0)
                    ++tokens;
        }
        benchmark::DoNotOptimize(tokens);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string home = UseFreshQuillmarkHome("ukey");
    if (home.empty())
        return 1;
    std::string make = std::string(QUILL_SOURCE_DIR) + "/tests/ukey/make_tokens.sh " + home +
                       "/tokens 2 >/dev/null";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "cannot make the SoftHSM2 tokens (softhsm2, opensc installed?)\n");
        return 1;
    }
    // SoftHSM2 reads this variable when it is initialized, so it must be set before
    // p11_kit_module_initialize.
    setenv("SOFTHSM2_CONF", (home + "/tokens/softhsm2.conf").c_str(), 1);
    std::ofstream(home + "/ukey-providers.conf")
        << "Bench Vendor A = softhsm2\nBench Vendor B = pkcs11:token=Beta?module-name=softhsm2\n";
    chmod((home + "/ukey-providers.conf").c_str(), 0600);  // one others could write is not read

    CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, 0);
    // The pointer belongs to the modules list, which must therefore outlive every use of g_module.
    g_module = modules != nullptr ? p11_kit_module_for_name(modules, "softhsm2") : nullptr;
    if (g_module == nullptr || p11_kit_module_initialize(g_module) != CKR_OK) {
        std::fprintf(stderr, "p11-kit cannot load softhsm2\n");
        return 1;
    }

    benchmark::RegisterBenchmark("GetUKeyCount/2 providers, 4 tokens", GetUKeyCount)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("C_GetSlotList+C_GetTokenInfo/2 rounds", BareSlotCalls)
        ->Unit(benchmark::kMicrosecond);
    auto t = RunRegistered(&argc, argv);
    const std::string ours = "GetUKeyCount/2 providers, 4 tokens";
    const std::string bare = "C_GetSlotList+C_GetTokenInfo/2 rounds";
    // A command-line filter can leave either benchmark out, so both names are looked up before the
    // division. Times of 12 and 10 microseconds would print 1.20, just within the aim.
    if (t.count(ours) != 0 && t.count(bare) != 0 && t[bare] > 0)
        std::printf("%s ÷ %s (times): %.2f (aim: at most 1.20)\n", ours.c_str(), bare.c_str(),
                    t[ours] / t[bare]);
    p11_kit_module_finalize(g_module);
    p11_kit_modules_release(modules);
    std::system(("rm -rf " + home).c_str());
    return 0;
}

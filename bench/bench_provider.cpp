// The providers against OpenSSL's EVP interface in the same run: CryptSignHashW with RSA-2048
// (SHA-1) and SM2 (SM3), and hashing 600,000 bytes with SHA-1, SHA-256 and SM3 (create, hash,
// read the value). Prints ours ÷ OpenSSL as rates (1.00: no overhead); the layer aims at 0.9 or
// more for signing and 0.95 or more for hashing.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "util/win32.h"

namespace {

// Payload of one hashing iteration. Both hashing sides read the same buffer and report this many
// bytes per iteration, so their figures stay comparable.
constexpr size_t kHashSize = 600000;
constexpr ALG_ID kSm2Signature = 0x3E00, kSm3 = 0x800F;
const WCHAR kSm2Provider[] = L"Quillmark SM2 Cryptographic Service Provider";
// Both signing sides hash exactly these bytes, so they differ only in the layer under test.
const std::string kSignData = "UD65001:00000011Hello world";

// The buffer is filled once, on the first call, and every later call returns a reference to the
// same bytes.
const std::vector<BYTE>& Data() {
    static const std::vector<BYTE> data = [] {
        std::vector<BYTE> d(kHashSize);
        // The cast keeps the low eight bits: i = 0 gives 7, 1 gives 138, and 2 gives 269 - 256 =
        // 13. As 131 is odd, the pattern takes all 256 byte values before it repeats.
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<BYTE>(i * 131 + 7);
        return d;
    }();
    return data;
}

// A verification context with a fresh key pair of its own; nothing reaches the user database.
struct Signer {
    // Zero means "not held"; the destructor relies on it after a construction that stopped
    // halfway.
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    // A failure is only printed and the object still exists. If the context cannot be acquired,
    // the || stops before key generation and both handles stay 0.
    Signer(const WCHAR* provider, ALG_ID algId, DWORD flags) {
        if (!CryptAcquireContextW(&prov, nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
            !CryptGenKey(prov, algId, flags, &key))
            std::fprintf(stderr, "cannot make the signing key: 0x%x\n", unsigned(GetLastError()));
    }
    // The key goes first because it belongs to the context released after it.
    ~Signer() {
        if (key != 0)
            CryptDestroyKey(key);
        if (prov != 0)
            CryptReleaseContext(prov, 0);
    }
};

// The key pair is made once, outside the timed loop. The signing call gets no key handle: it finds
// the key through the hash's provider context and keySpec, so signer must outlive the loop.
void CryptSign(benchmark::State& state, const WCHAR* provider, ALG_ID keyAlg, DWORD flags,
               ALG_ID hashAlg, DWORD keySpec) {
    Signer signer(provider, keyAlg, flags);
    std::vector<BYTE> signature(512);
    for (auto _ : state) {
        HCRYPTHASH hash = 0;
        DWORD size = 0;
        // The first CryptSignHashW has no buffer and only asks for the length; the second signs,
        // with that length as the buffer's capacity. A failing step skips the rest of the chain.
        bool ok = CryptCreateHash(signer.prov, hashAlg, 0, 0, &hash) &&
                  CryptHashData(hash, reinterpret_cast<const BYTE*>(kSignData.data()),
                                static_cast<DWORD>(kSignData.size()), 0) &&
                  CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &size) &&
                  CryptSignHashW(hash, keySpec, nullptr, 0, signature.data(), &size);
        // Runs after a failed chain too, so a hash created before the failure is not leaked.
        if (hash != 0)
            CryptDestroyHash(hash);
        if (!ok)
            state.SkipWithError("CryptSignHashW failed");
        benchmark::DoNotOptimize(signature.data());
    }
}

// Contexts are made and freed in every iteration, matching the hash object that CryptSign creates
// and destroys each time.
void EvpSign(benchmark::State& state, EVP_PKEY* key, const EVP_MD* md, bool sm2) {
    std::vector<BYTE> signature(512);
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        // SM2 mixes the signer's ID into the digest before the message, so the ID has to be set,
        // and the key context attached, before EVP_DigestSignInit.
        if (sm2) {
            pctx = EVP_PKEY_CTX_new(key, nullptr);
            EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
            EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
        }
        // In: the buffer's capacity; out: the signature's length. It is therefore set afresh for
        // each signature.
        size_t size = signature.size();
        bool ok =
            EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, signature.data(), &size,
                           reinterpret_cast<const BYTE*>(kSignData.data()), kSignData.size()) == 1;
        EVP_MD_CTX_free(ctx);
        // A context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's to free. For RSA it
        // is null, which the call accepts.
        EVP_PKEY_CTX_free(pctx);
        if (!ok)
            state.SkipWithError("EVP_DigestSign failed");
        benchmark::DoNotOptimize(signature.data());
    }
}

// The provider context is acquired once, outside the loop, so the timing covers creating, feeding,
// reading and destroying the hash.
void CryptHash(benchmark::State& state, const WCHAR* provider, ALG_ID algId) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        state.SkipWithError("CryptAcquireContextW failed");
        return;
    }
    // Room enough for the digests used here: 20 bytes for SHA-1, 32 for SHA-256 and SM3.
    BYTE value[64];
    for (auto _ : state) {
        HCRYPTHASH hash = 0;
        DWORD size = sizeof value;
        bool ok = CryptCreateHash(prov, algId, 0, 0, &hash) &&
                  CryptHashData(hash, Data().data(), static_cast<DWORD>(Data().size()), 0) &&
                  CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0);
        if (hash != 0)
            CryptDestroyHash(hash);
        if (!ok)
            state.SkipWithError("hashing failed");
        benchmark::DoNotOptimize(value);
    }
    CryptReleaseContext(prov, 0);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kHashSize));
}

void EvpHash(benchmark::State& state, const EVP_MD* md) {
    BYTE value[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned size = 0;
        if (EVP_Digest(Data().data(), Data().size(), value, &size, md, nullptr) != 1)
            state.SkipWithError("EVP_Digest failed");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kHashSize));
}

}  // namespace

int main(int argc, char** argv) {
    // The benchmarks registered below keep these raw key pointers, so both keys must live until
    // RunRegistered returns.
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    EVP_PKEY* sm2 = nullptr;
    EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    if (gen == nullptr || EVP_PKEY_keygen_init(gen) != 1 || EVP_PKEY_generate(gen, &sm2) != 1 ||
        rsa == nullptr) {
        std::fprintf(stderr, "cannot make the OpenSSL keys\n");
        return 1;
    }
    EVP_PKEY_CTX_free(gen);
    const EVP_MD* sha1 = EVP_sha1();
    const EVP_MD* sha256 = EVP_sha256();
    const EVP_MD* sm3 = EVP_sm3();

    // Pairs of (ours, OpenSSL's) names.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"CryptSignHashW/RSA-2048", "EVP_DigestSign/RSA-2048"},
        {"CryptSignHashW/SM2", "EVP_DigestSign/SM2"},
        {"CryptHashData/SHA-1", "EVP_Digest/SHA-1"},
        {"CryptHashData/SHA-256", "EVP_Digest/SHA-256"},
        {"CryptHashData/SM3", "EVP_Digest/SM3"},
    };
    // CryptGenKey takes the key length in bits from the upper 16 bits of the flags: 0x0800 is
    // 2048, matching the OpenSSL key.
    benchmark::RegisterBenchmark(pairs[0].first.c_str(), CryptSign, MS_ENHANCED_PROV_W,
                                 ALG_ID(AT_SIGNATURE), DWORD(0x08000000), ALG_ID(CALG_SHA1),
                                 DWORD(AT_SIGNATURE))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(pairs[0].second.c_str(), EvpSign, rsa, sha1, false)
        ->Unit(benchmark::kMicrosecond);
    // Here the upper half is 0x0100, a 256-bit key.
    benchmark::RegisterBenchmark(pairs[1].first.c_str(), CryptSign, kSm2Provider, kSm2Signature,
                                 DWORD(0x01000000), kSm3, DWORD(AT_SIGNATURE))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(pairs[1].second.c_str(), EvpSign, sm2, sm3, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(pairs[2].first.c_str(), CryptHash, MS_ENHANCED_PROV_W,
                                 ALG_ID(CALG_SHA1))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(pairs[2].second.c_str(), EvpHash, sha1)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(pairs[3].first.c_str(), CryptHash, MS_ENHANCED_PROV_W,
                                 ALG_ID(CALG_SHA_256))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(pairs[3].second.c_str(), EvpHash, sha256)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(pairs[4].first.c_str(), CryptHash, kSm2Provider, kSm3)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(pairs[4].second.c_str(), EvpHash, sm3)
        ->Unit(benchmark::kMicrosecond);

    auto t = RunRegistered(&argc, argv);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto& [ours, theirs] = pairs[i];
        // Presence is tested first because operator[] would insert a zero for a missing name. A
        // pair lacking either side is left out, and a zero divisor is avoided.
        if (t.count(ours) == 0 || t.count(theirs) == 0 || t[ours] <= 0)
            continue;
        // Rates are the inverse of times, hence theirs over ours: 9 against our 10 prints 0.90.
        // The first two pairs are the signing ones, so reordering pairs would misplace the aims.
        std::printf("%s ÷ %s (rates): %.2f (aim: at least %.2f)\n", ours.c_str(), theirs.c_str(),
                    t[theirs] / t[ours], i < 2 ? 0.90 : 0.95);
    }
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(sm2);
    return 0;
}

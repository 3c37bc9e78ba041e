// GetSignData, the whole raw-signature operation (default context, signer lookup in the store, the
// certificate's own container, hash, signature, result text), over 1 KB and over 599,999 bytes with
// RSA-2048 and SM2, beside the bare provider signature of the same data in the same run
// (CryptCreateHash, CryptHashData and CryptSignHashW on an open context of the same key). Prints
// each operation's rate as a share of the bare rate; the operation should keep at least 0.9.
// Also prints the bare signature with the container opened for each signature, as the operation
// must open it: what remains between that and the operation is the plug-in's own cost.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/algorithms.h"
#include "engine/crypto_handles.h"
#include "engine/serial_number.h"
#include "operations/implement_csp.h"

namespace {

const size_t kSizes[] = {1024, 599999};

struct CSigner {
    std::string name;  // "RSA-2048" or "SM2"
    const char* hash;  // HashAlgorithm
    ALG_ID algid;
    std::string serial;      // serial number text
    std::wstring container;  // its key
    std::wstring provider;
    DWORD keySpec = 0;
};
std::vector<CSigner> g_signers;

std::string Data(size_t size) {
    std::string data(size, 'x');
    for (size_t i = 0; i < size; ++i)
        data[i] = char('a' + (i * 7) % 26);
    return data;
}

// Makes a certificate with its key with the openssl command (the functions of the scenarios) and
// puts it, as PFXImportCertStore gives it, into store.
bool AddSigner(const std::string& work, const std::string& name, const std::string& kind,
               const char* hash, ALG_ID algid, const WCHAR* store) {
    const std::string script =
        ". '" QUILL_SOURCE_DIR "/tests/scenarios/lib.sh'\nWORK='" + work +
        "'\nPFX_PASSWORD_FILE=\"$WORK/pass\"\nprintf bench >\"$WORK/pass\"\n" + "make_ca " + name +
        "ca " + kind + " && make_cert " + name + " " + name + "ca " + kind + "\n";
    const std::string file = work + "/make-" + name + ".sh";
    FILE* sh = std::fopen(file.c_str(), "w");
    if (sh == nullptr)
        return false;
    std::fputs(script.c_str(), sh);
    std::fclose(sh);
    if (std::system(("bash '" + file + "' >/dev/null 2>&1").c_str()) != 0)
        return false;
    FILE* f = std::fopen((work + "/" + name + ".p12").c_str(), "rb");
    if (f == nullptr)
        return false;
    std::vector<BYTE> pfx(1 << 16);
    pfx.resize(std::fread(pfx.data(), 1, pfx.size(), f));
    std::fclose(f);

    CRYPT_DATA_BLOB blob = {DWORD(pfx.size()), pfx.data()};
    CStoreHandle memory(PFXImportCertStore(&blob, L"bench", 0));
    if (!memory)
        return false;
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(memory.get(), nullptr);
    if (cert == nullptr)
        return false;
    CCertContext owned(cert);
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return false;
    std::vector<BYTE> info(size);
    CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size);
    auto* prov = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(info.data());

    CStoreHandle system(CertOpenSystemStoreW(0, store));
    if (!system ||
        !CertAddCertificateContextToStore(system.get(), cert, CERT_STORE_ADD_ALWAYS, nullptr))
        return false;
    char serial[81];
    if (!FormatSerialNumber(cert->pCertInfo->SerialNumber, serial, sizeof serial))
        return false;
    g_signers.push_back(
        {name, hash, algid, serial, prov->pwszContainerName, prov->pwszProvName, prov->dwKeySpec});
    return true;
}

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
    if (!AddSigner(work, "rsa", "rsa", "sha1", CALG_SHA1, L"MY") ||
        !AddSigner(work, "sm2", "sm2", "sm3", CALG_SM3, L"ORVEN")) {
        std::fprintf(stderr, "cannot set up the signers in %s\n", home.c_str());
        return 1;
    }

    for (const CSigner& s : g_signers) {
        for (size_t size : kSizes) {
            benchmark::RegisterBenchmark(Label("BareSignature", s, size).c_str(), BareSignature, &s,
                                         size)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(Label("AcquireAndSign", s, size).c_str(), AcquireAndSign,
                                         &s, size)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(Label("GetSignData", s, size).c_str(), GetSignData, &s,
                                         size)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    CTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    int below = 0;
    for (const CSigner& s : g_signers) {
        for (size_t size : kSizes) {
            auto& t = collector.times;
            const std::string op = Label("GetSignData", s, size);
            const std::string bare = Label("BareSignature", s, size);
            if (!t.count(op) || !t.count(bare) || t[op] <= 0)
                continue;
            const double share = t[bare] / t[op];
            below += share < 0.9;
            std::printf("GetSignData rate / bare signature rate, %s, %zu bytes: %.2f%s\n",
                        s.name.c_str(), size, share, share < 0.9 ? "  (below 0.9)" : "");
            const std::string fresh = Label("AcquireAndSign", s, size);
            if (t.count(fresh) && t[fresh] > 0)
                std::printf(
                    "  the same with the key container opened per signature: %.2f of the "
                    "bare rate; GetSignData: %.2f of that\n",
                    t[bare] / t[fresh], t[fresh] / t[op]);
        }
    }
    std::system(("rm -rf '" + std::string(home) + "'").c_str());
    if (below > 0)
        std::printf("%d of the operations stay below 0.9 of the bare rate\n", below);
    return 0;
}

// The system store "MY" with 2, 1,000, 10,000 and 100,000 certificates, each measure beside work
// of the same kind in the same run:
//   - adding certificates one by one (CertAddEncodedCertificateToStore with
//     CERT_STORE_ADD_USE_EXISTING, as quillcert adds): the time per add at each size, which stays
//     the same when adding is linear, and the time for all 100,000 (at most 10 s);
//   - opening "MY" again and walking it, beside reading the same rows with SQLite alone (its own
//     connection, every column touched): at most 2 at 100,000;
//   - GetSignData (RSA-2048, SHA-1, 1 KB) with its signer the last certificate of the store,
//     beside the same with 2 certificates: at most 1.1 at 100,000.
// The store only grows, so each size is set up once; the growth factors are printed too.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "bench_signers.h"

#include "bench_rows.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto_handles.h"
#include "operations/implement_csp.h"
#include "util/win32.h"

namespace {

constexpr long kSerialBase = 0x20000000;  // four serial bytes for every filler certificate

std::vector<CSigner> g_signers;
size_t g_count = 0;                 // certificates in "MY"
std::map<int, double> g_addMicros;  // size -> microseconds per add while growing to it
double g_addSeconds = 0;            // all adds so far
double g_addCpuSeconds = 0;         // and the processor time they took
std::string g_home;

// Moves the signer's certificate to the end of "MY": deleted and added again with its property.
bool SignerLast(HCERTSTORE store) {
    const CSigner& s = g_signers[0];
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        std::string serial;
        if (!SerialText(c, &serial) || serial != s.serial)
            continue;
        std::vector<BYTE> der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        std::vector<BYTE> info = KeyProvInfoBlock(c);
        if (!CertDeleteCertificateFromStore(c))
            return false;
        PCCERT_CONTEXT added = nullptr;
        if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                              DWORD(der.size()), CERT_STORE_ADD_NEW, &added))
            return false;
        CCertContext owned(added);
        return CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0,
                                                 KeyProvInfoOf(info));
    }
    return false;
}

// Grows "MY" to n certificates (fillers, then the signer moved last), timing the adds.
void EnsureCertificates(size_t n) {
    static CCertTemplate templ(
        kSerialBase, {{"C", "CN"}, {"O", "Quill Bank"}, {"OU", "Retail"}, {"CN", "Store Bench"}});
    if (g_count >= n)
        return;
    CStoreHandle store(CertOpenSystemStoreW(0, L"MY"));
    const size_t adds = n - g_count;
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    for (; g_count < n; ++g_count) {
        const std::vector<unsigned char>& der = templ.WithSerial(kSerialBase + long(g_count));
        if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                              DWORD(der.size()), CERT_STORE_ADD_USE_EXISTING,
                                              nullptr)) {
            std::fprintf(stderr, "cannot add certificate %zu: 0x%x\n", g_count,
                         unsigned(GetLastError()));
            std::exit(1);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_addSeconds += seconds;
    g_addCpuSeconds += double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    g_addMicros[int(n)] = seconds * 1e6 / double(adds);
    if (!SignerLast(store.get())) {
        std::fprintf(stderr, "cannot move the signer to the end of MY\n");
        std::exit(1);
    }
}

// n counts the signer, so "MY" holds n certificates in all.
void Grow(benchmark::State& state) {
    EnsureCertificates(size_t(state.range(0)) - 1);
}

void OpenAndWalk(benchmark::State& state) {
    Grow(state);
    for (auto _ : state) {
        CStoreHandle store(CertOpenSystemStoreW(0, L"MY"));
        size_t count = 0;
        DWORD serialBytes = 0;
        for (PCCERT_CONTEXT cert = nullptr;
             (cert = CertEnumCertificatesInStore(store.get(), cert)) != nullptr;) {
            serialBytes += cert->pCertInfo->SerialNumber.cbData;
            ++count;
        }
        benchmark::DoNotOptimize(serialBytes);
        if (count != size_t(state.range(0)))
            state.SkipWithError("store lost certificates");
    }
}

void SqliteRead(benchmark::State& state) {
    Grow(state);
    ReadStoreRows(state, g_home + "/user.db", "my", size_t(state.range(0)));
}

void GetSignData(benchmark::State& state) {
    Grow(state);
    auto csp = std::make_unique<CImplementCSP>();
    csp->SetCN(g_signers[0].serial.c_str());
    csp->SetHashAlgorithm(g_signers[0].hash);
    csp->SetSignData(Data(1024).c_str());
    for (int i = 0; i < 50; ++i)  // warm, so the first size is not measured cold
        std::free(csp->GetSignData());
    for (auto _ : state) {
        char* text = csp->GetSignData();
        if (text == nullptr || text[0] == 'E') {
            state.SkipWithError("GetSignData failed");
            std::free(text);
            break;
        }
        std::free(text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A throw-away user database, set before the first CryptoAPI call.
    g_home = UseFreshQuillmarkHome("store");
    if (g_home.empty())
        return 1;
    const std::string work = g_home + "/pki";
    std::system(("mkdir -m 700 '" + work + "'").c_str());
    if (!AddSigner(work, "rsa", "rsa", "sha1", CALG_SHA1, L"MY", &g_signers)) {
        std::fprintf(stderr, "cannot set up the signer in %s\n", g_home.c_str());
        return 1;
    }
    const std::vector<int> sizes = {2, 1000, 10000, 100000};
    auto t = RunAtSizes(
        &argc, argv,
        {{"OpenAndWalk", OpenAndWalk}, {"SqliteRead", SqliteRead}, {"GetSignData", GetSignData}},
        {2, 1000, 10000, 100000});
    auto at = [&](const char* name, int n) {
        auto it = t.find(std::string(name) + "/" + std::to_string(n));
        return it != t.end() ? it->second : 0.0;
    };
    std::printf("\n");
    for (int n : sizes) {
        if (at("OpenAndWalk", n) == 0)
            continue;
        std::printf("%6d certificates: open and walk / SQLite read %.2f (at most 2)", n,
                    at("OpenAndWalk", n) / at("SqliteRead", n));
        std::printf(", GetSignData / with 2 certificates %.2f (at most 1.1)",
                    at("GetSignData", n) / at("GetSignData", 2));
        if (g_addMicros.count(n - 1))
            std::printf(", %.1f us an add", g_addMicros[n - 1]);
        std::printf("\n");
    }
    for (auto [from, to] : {std::pair<int, int>{1000, 10000}, {10000, 100000}}) {
        if (at("OpenAndWalk", to) == 0)
            continue;
        std::printf(
            "growth from %d to %d: open and walk %.2f, SQLite read %.2f (linear: 10); "
            "GetSignData %.2f (flat: 1); time per add %.2f (linear: 1)\n",
            from, to, at("OpenAndWalk", to) / at("OpenAndWalk", from),
            at("SqliteRead", to) / at("SqliteRead", from),
            at("GetSignData", to) / at("GetSignData", from),
            g_addMicros[to - 1] / g_addMicros[from - 1]);
    }
    std::printf(
        "adding %zu certificates one by one: %.2f s, %.2f s of processor time (at most 10 s "
        "for 100000)\n",
        g_count, g_addSeconds, g_addCpuSeconds);
    std::system((std::string("rm -rf '") + g_home + "'").c_str());
    return 0;
}

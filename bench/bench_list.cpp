// Later getCertList calls of one process over a "MY" store of 1,000, 10,000 and 100,000
// certificates with key-provider properties, beside reading the same rows with SQLite alone in the
// same run (no certificate parsed: every call of the listing reads and parses the rows again, as
// the store keeps none) and beside the bare enumeration of the store (open, enumerate, read the
// property). Prints the ratios at each size and the growth of each from size to size (about 10
// when linear). The first call of a new process is bench_first_call's.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "bench_rows.h"
#include "bench_signers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include "engine/crypto_handles.h"
#include "operations/implement_csp.h"
#include "util/win32.h"
#include "engine/key_prov_info.h"

namespace {

constexpr long kSerialBase = 0x10000000;  // four serial bytes for every certificate

std::string g_home;

// Grows "MY" to n certificates, each with a key in the default provider.
void EnsureCertificates(int n) {
    static CCertTemplate templ(kSerialBase, {{"C", "CN"}, {"O", "Bank"}, {"CN", "Bench User"}});
    static int count = 0;
    if (count >= n)
        return;
    CStoreHandle store(CertOpenSystemStoreW(0, L"MY"));
    const CRYPT_KEY_PROV_INFO info = ListedKeyProvInfo();
    for (; count < n; ++count) {
        const std::vector<unsigned char>& der = templ.WithSerial(kSerialBase + count);
        PCCERT_CONTEXT added = nullptr;
        if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                              &added)) {
            std::fprintf(stderr, "cannot add certificate %d: 0x%x\n", count,
                         static_cast<unsigned>(GetLastError()));
            std::exit(1);
        }
        CCertContext owned(added);
        CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    }
}

void SqliteRead(benchmark::State& state) {
    EnsureCertificates(static_cast<int>(state.range(0)));
    ReadStoreRows(state, g_home + "/user.db", "my", size_t(state.range(0)));
}

void BareEnumeration(benchmark::State& state) {
    EnsureCertificates(static_cast<int>(state.range(0)));
    std::vector<BYTE> property(4096);
    for (auto _ : state) {
        CStoreHandle store(CertOpenSystemStoreW(0, L"MY"));
        size_t listed = 0;
        for (PCCERT_CONTEXT cert = nullptr;
             (cert = CertEnumCertificatesInStore(store.get(), cert)) != nullptr;) {
            // The buffer only grows, as the listing's own does.
            if (ReadKeyProvInfo(cert, [&property](DWORD size) {
                    if (size > property.size())
                        property.resize(size);
                    return property.data();
                }) == KeyProvRead::kRead)
                ++listed;
        }
        benchmark::DoNotOptimize(listed);
    }
}

void GetCertList(benchmark::State& state) {
    EnsureCertificates(static_cast<int>(state.range(0)));
    auto op = std::make_unique<CImplementCSP>();
    size_t length = 0;
    for (auto _ : state) {
        char* list = op->getCertList();
        benchmark::DoNotOptimize(list);
        length = std::strlen(list);
        std::free(list);
    }
    state.counters["text_bytes"] = static_cast<double>(length);
}

}  // namespace

int main(int argc, char** argv) {
    // A throw-away user database, set before the first CryptoAPI call.
    g_home = UseFreshQuillmarkHome("list");
    if (g_home.empty())
        return 1;

    // 1,000 certificates, then 10,000, then 100,000: the store only ever grows.
    const int sizes[] = {1000, 10000, 100000};
    auto t = RunAtSizes(&argc, argv,
                        {{"SqliteRead", SqliteRead},
                         {"BareEnumeration", BareEnumeration},
                         {"GetCertList", GetCertList}},
                        {1000, 10000, 100000});
    auto at = [&](const char* name, int n) {
        auto it = t.find(std::string(name) + "/" + std::to_string(n));
        return it != t.end() ? it->second : 0.0;
    };
    std::printf("\n");
    for (int n : sizes)
        if (at("GetCertList", n) != 0)
            std::printf(
                "%6d certificates: getCertList / SQLite read %.2f, "
                "getCertList / bare enumeration %.2f\n",
                n, at("GetCertList", n) / at("SqliteRead", n),
                at("GetCertList", n) / at("BareEnumeration", n));
    for (int i = 0; i + 1 < 3; ++i)
        if (at("GetCertList", sizes[i + 1]) != 0)
            std::printf(
                "growth from %d to %d: getCertList %.2f, SQLite read %.2f, bare "
                "enumeration %.2f (linear: about 10)\n",
                sizes[i], sizes[i + 1],
                at("GetCertList", sizes[i + 1]) / at("GetCertList", sizes[i]),
                at("SqliteRead", sizes[i + 1]) / at("SqliteRead", sizes[i]),
                at("BareEnumeration", sizes[i + 1]) / at("BareEnumeration", sizes[i]));
    std::system((std::string("rm -rf '") + g_home + "'").c_str());
    return 0;
}

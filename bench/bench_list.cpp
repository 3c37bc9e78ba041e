// getCertList over a "MY" store of 1,000 and then 10,000 certificates with key-provider
// properties, beside the bare enumeration of the same store (open, enumerate, read the property)
// in the same run. Prints the ratio of the two at 10,000 certificates (at most 1.5) and the growth
// of getCertList from 1,000 to 10,000 (about 10 when linear).
#include <benchmark/benchmark.h>

#include "bench_support.h"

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

// Grows "MY" to n certificates, each with a key in the default provider.
void EnsureCertificates(int n) {
    static CCertTemplate templ(kSerialBase, {{"C", "CN"}, {"O", "Bank"}, {"CN", "Bench User"}});
    static int count = 0;
    if (count >= n)
        return;
    CStoreHandle store(CertOpenSystemStoreW(0, L"MY"));
    WCHAR container[] = L"bench-list";
    WCHAR provider[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container;
    info.pwszProvName = provider;
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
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
    const std::string home = UseFreshQuillmarkHome("list");
    if (home.empty())
        return 1;

    // 1,000 certificates, then 10,000: the store only ever grows.
    auto t = RunAtSizes(&argc, argv,
                        {{"BareEnumeration", BareEnumeration}, {"GetCertList", GetCertList}},
                        {1000, 10000});
    if (t.count("GetCertList/10000") && t.count("BareEnumeration/10000") &&
        t.count("GetCertList/1000") && t.count("BareEnumeration/1000")) {
        std::printf("getCertList / bare enumeration at 10000 certificates: %.2f (at most 1.5)\n",
                    t["GetCertList/10000"] / t["BareEnumeration/10000"]);
        std::printf("getCertList growth from 1000 to 10000 certificates: %.2f (linear: about 10)\n",
                    t["GetCertList/10000"] / t["GetCertList/1000"]);
        std::printf("bare enumeration growth, for comparison: %.2f\n",
                    t["BareEnumeration/10000"] / t["BareEnumeration/1000"]);
    }
    std::system((std::string("rm -rf '") + home + "'").c_str());
    return 0;
}

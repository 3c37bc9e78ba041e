// Opening "MY" and enumerating it with 1,000 and then 10,000 certificates, beside parsing the
// same DER certificates with OpenSSL (d2i_X509) in the same run. Prints the ratio of the two at
// 10,000 certificates (at most 2) and the growth of the enumeration from 1,000 to 10,000 (about
// 10 when linear).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <stdlib.h>

#include "engine/crypto_handles.h"
#include "util/win32.h"

namespace {

constexpr long kSerialBase = 0x20000000;  // four serial bytes for every certificate

// The encodings added to "MY", kept for the OpenSSL side of the comparison.
std::vector<std::vector<unsigned char>>& Certificates() {
    static std::vector<std::vector<unsigned char>> certs;
    return certs;
}

// Grows "MY" (and the list of encodings) to n certificates.
void EnsureCertificates(size_t n) {
    static CCertTemplate templ(
        kSerialBase, {{"C", "CN"}, {"O", "Quill Bank"}, {"OU", "Retail"}, {"CN", "Store Bench"}});
    auto& certs = Certificates();
    if (certs.size() >= n)
        return;
    CStoreHandle store(CertOpenSystemStoreW(0, L"MY"));
    while (certs.size() < n) {
        const std::vector<unsigned char>& der =
            templ.WithSerial(kSerialBase + static_cast<long>(certs.size()));
        if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                              nullptr)) {
            std::fprintf(stderr, "cannot add certificate %zu: 0x%x\n", certs.size(),
                         static_cast<unsigned>(GetLastError()));
            std::exit(1);
        }
        certs.push_back(der);
    }
}

void OpenAndEnumerate(benchmark::State& state) {
    EnsureCertificates(static_cast<size_t>(state.range(0)));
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
        if (count != Certificates().size())
            state.SkipWithError("store lost certificates");
    }
}

void ParseWithOpenssl(benchmark::State& state) {
    EnsureCertificates(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        size_t count = 0;
        for (const auto& der : Certificates()) {
            const unsigned char* p = der.data();
            X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            count += x != nullptr;
            X509_free(x);
        }
        benchmark::DoNotOptimize(count);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A throw-away user database, set before the first CryptoAPI call.
    const std::string home = UseFreshQuillmarkHome("store");
    if (home.empty())
        return 1;

    // 1,000 certificates, then 10,000: the store only ever grows.
    auto t =
        RunAtSizes(&argc, argv,
                   {{"OpenAndEnumerate", OpenAndEnumerate}, {"ParseWithOpenssl", ParseWithOpenssl}},
                   {1000, 10000});
    if (t.count("OpenAndEnumerate/10000") && t.count("ParseWithOpenssl/10000") &&
        t.count("OpenAndEnumerate/1000")) {
        std::printf("open and enumerate / d2i_X509 at 10000 certificates: %.2f (at most 2)\n",
                    t["OpenAndEnumerate/10000"] / t["ParseWithOpenssl/10000"]);
        std::printf("open and enumerate growth from 1000 to 10000: %.2f (linear: about 10)\n",
                    t["OpenAndEnumerate/10000"] / t["OpenAndEnumerate/1000"]);
    }
    std::system((std::string("rm -rf '") + home + "'").c_str());
    return 0;
}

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

// The certificates: one signed template whose copies differ only in their serial bytes (neither
// side checks signatures).
std::vector<std::vector<unsigned char>>& Certificates() {
    static std::vector<std::vector<unsigned char>> certs;
    return certs;
}

std::vector<unsigned char> MakeTemplate(size_t* serialOffset) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), kSerialBase);
    auto* name = X509_get_subject_name(cert);  // (wincrypt.h takes the type's name as a macro)
    for (auto [key, value] : {std::pair<const char*, const char*>{"C", "CN"},
                              {"O", "Quill Bank"},
                              {"OU", "Retail"},
                              {"CN", "Store Bench"}})
        X509_NAME_add_entry_by_txt(name, key, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    std::vector<unsigned char> out(der, der + length);
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    const unsigned char serial[] = {0x02, 0x04, 0x20, 0x00, 0x00, 0x00};
    for (size_t i = 0; i + sizeof serial <= out.size(); ++i)
        if (std::memcmp(&out[i], serial, sizeof serial) == 0) {
            *serialOffset = i + 2;
            break;
        }
    return out;
}

// Grows "MY" (and the list of encodings) to n certificates.
void EnsureCertificates(size_t n) {
    static size_t serialOffset = 0;
    static std::vector<unsigned char> templ = MakeTemplate(&serialOffset);
    auto& certs = Certificates();
    if (certs.size() >= n)
        return;
    CStoreHandle store(CertOpenSystemStoreW(0, L"MY"));
    while (certs.size() < n) {
        const long serial = kSerialBase + static_cast<long>(certs.size());
        for (int b = 0; b < 4; ++b)
            templ[serialOffset + b] = static_cast<unsigned char>(serial >> (8 * (3 - b)));
        if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, templ.data(),
                                              static_cast<DWORD>(templ.size()),
                                              CERT_STORE_ADD_ALWAYS, nullptr)) {
            std::fprintf(stderr, "cannot add certificate %zu: 0x%x\n", certs.size(),
                         static_cast<unsigned>(GetLastError()));
            std::exit(1);
        }
        certs.push_back(templ);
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

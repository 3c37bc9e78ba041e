// Verification, beside OpenSSL doing the same checks in the same run:
// - VerifySignature (RSA-2048, SHA-1: the certificate decoded from base64, its key imported, the
//   data hashed, the signature checked) beside a bare EVP verify of the same signature with a key
//   decoded beforehand; target: at most 2 times the bare verify.
// - VerifyPKCS7 (RSA-2048 and SM2: the issuer looked up in "CA", the message decoded from base64
//   and checked, the signer certificate checked against the issuer and its validity) beside an
//   OpenSSL loop doing the same checks: base64, d2i_CMS_ContentInfo, the signature over the
//   content with the signer certificate's key, X509_verify with the issuer's key, the validity.
//   Targets: RSA at most 0.8 times the loop, SM2 at most 1.15 times.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bench_signers.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "operations/implement_csp.h"
#include "util/encodings.h"

namespace {

// An array, not a pointer, so that sizeof kContent - 1 is the text's length without its
// terminating zero.
const char kContent[] = "Pay 100.00 to account 6222 0200 1234 5678";

// What one signer's benchmarks verify, prepared before timing. Copying a case copies the ca
// pointer and not the certificate, so just one of the copies may free it.
struct CCase {
    CSigner signer;
    std::string message;       // PKCS7Data's base64 text
    std::string signatureHex;  // GetSignature's signature text
    std::string certBase64;
    X509* ca = nullptr;  // decoded once, as a verifier would hold its CA
};
// The benchmarks keep pointers to these elements, so the vector must not grow or shrink between
// registration and the end of the run.
std::vector<CCase> g_cases;

// Takes over a text allocated with malloc and frees it after copying. A null pointer becomes an
// empty string.
std::string Take(char* text) {
    std::string s = text != nullptr ? text : "";
    std::free(text);
    return s;
}

// Signs kContent once in each form with the library under test, so both sides of a comparison
// verify the same bytes. The certificates are read from the files AddSigner left in the signer's
// folder.
bool Prepare(CCase* c) {
    auto csp = std::make_unique<CImplementCSP>();
    csp->SetCN(c->signer.serial.c_str());
    csp->SetHashAlgorithm(c->signer.hash);
    csp->SetSignData(kContent);
    c->message = Take(csp->PKCS7Data());
    std::string us = Take(csp->GetSignature());
    // The length test also protects the substr below, which throws when its start lies beyond the
    // end of the text.
    if (c->message.rfind("E:", 0) == 0 || us.size() < 16)
        return false;
    c->signatureHex = us.substr(16);  // "US65001:" and the 8-digit length
    std::vector<BYTE> der = ReadWholeFile(c->signer.files + "/" + c->signer.name + ".der");
    c->certBase64 = Take(b64encode(der.data(), int(der.size())));
    std::vector<BYTE> caDer = ReadWholeFile(c->signer.files + "/" + c->signer.name + "ca.der");
    // d2i_X509 advances the pointer it is given, so it gets a copy of the start address.
    const unsigned char* p = caDer.data();
    c->ca = d2i_X509(nullptr, &p, long(caDer.size()));
    return c->ca != nullptr && !c->certBase64.empty();
}

// The certificate goes in as base64 on each call, so decoding it is part of the measured time. A
// result that starts with 'A' counts as success.
void VerifySignatureOp(benchmark::State& state, const CCase* c) {
    auto csp = std::make_unique<CImplementCSP>();
    csp->SetHashAlgorithm(c->signer.hash);
    for (auto _ : state) {
        char* text = csp->VerifySignature(kContent, c->signatureHex.c_str(), c->certBase64.c_str());
        bool ok = text != nullptr && text[0] == 'A';
        std::free(text);
        if (!ok) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop.
            state.SkipWithError("VerifySignature failed");
            break;
        }
    }
}

// Reading, decoding and hex conversion happen before the loop, which leaves the digest and the RSA
// check to be timed. SHA-1 is fixed here, so this fits only a signer whose hash is sha1.
void BareVerify(benchmark::State& state, const CCase* c) {
    std::vector<BYTE> der = ReadWholeFile(c->signer.files + "/" + c->signer.name + ".der");
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    // The key is borrowed from cert, which therefore stays alive until after the loop.
    EVP_PKEY* key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
    // Two hex digits make one byte: 512 digits need 256 of the 266 bytes this gives.
    std::vector<BYTE> signature(c->signatureHex.size() / 2 + 10);
    const int length = hex2Byte(c->signatureHex.c_str(), signature.data());
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok =
            key != nullptr && length > 0 &&
            EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), size_t(length),
                             reinterpret_cast<const BYTE*>(kContent), sizeof kContent - 1) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("EVP verify failed");
            break;
        }
    }
    X509_free(cert);
}

void VerifyPKCS7Op(benchmark::State& state, const CCase* c) {
    auto csp = std::make_unique<CImplementCSP>();
    for (auto _ : state) {
        // The issuer is chosen by its serial number text, despite the setter's name, and setting
        // it is part of the measured time.
        csp->SetIssuerCN(c->signer.caSerial.c_str());
        char* text = csp->VerifyPKCS7(c->message.c_str());
        bool ok = text != nullptr && text[0] == 'A';
        std::free(text);
        if (!ok) {
            state.SkipWithError("VerifyPKCS7 failed");
            break;
        }
    }
}

// A signature over data with key; SM2 keys with the default distinguishing identifier.
bool EvpVerify(EVP_PKEY* key, const EVP_MD* md, const unsigned char* sig, size_t sigSize,
               const unsigned char* data, size_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // SM2 hashes the identifier together with the public key ahead of the data, so the identifier
    // must be in place before EVP_DigestVerifyInit.
    if (EVP_PKEY_is_a(key, "SM2")) {
        pctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    }
    // Compared with 1 because OpenSSL may report errors with negative values, which would pass as
    // true.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig, sigSize, data, size) == 1;
    EVP_MD_CTX_free(ctx);
    // A key context attached with EVP_MD_CTX_set_pkey_ctx still belongs to the caller, so it is
    // freed here. For other keys it is null and the call does nothing.
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

void OpensslPKCS7(benchmark::State& state, const CCase* c) {
    // main pairs 0x800F with the hash name "sm3"; the RSA signer takes the other branch.
    const EVP_MD* md = c->signer.algid == 0x800F ? EVP_sm3() : EVP_sha1();
    // The issuer's key comes from the certificate decoded in Prepare, so the loop does not pay for
    // decoding it.
    EVP_PKEY* caKey = X509_get0_pubkey(c->ca);
    // Four base64 characters give at most three bytes, so the text's own length is always enough,
    // and one buffer serves all iterations.
    std::vector<unsigned char> der(c->message.size());
    for (auto _ : state) {
        EVP_ENCODE_CTX* b64 = EVP_ENCODE_CTX_new();
        int n = 0, tail = 0;
        EVP_DecodeInit(b64);
        EVP_DecodeUpdate(b64, der.data(), &n,
                         reinterpret_cast<const unsigned char*>(c->message.data()),
                         int(c->message.size()));
        // Any bytes still held back go after the first n, which makes the decoded length n + tail.
        EVP_DecodeFinal(b64, der.data() + n, &tail);
        EVP_ENCODE_CTX_free(b64);
        const unsigned char* p = der.data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, n + tail);
        bool ok = cms != nullptr;
        // get1 returns a new stack with its own references, which has to be released separately
        // from cms.
        STACK_OF(X509)* certs = ok ? CMS_get1_certs(cms) : nullptr;
        X509* signer =
            certs != nullptr && sk_X509_num(certs) > 0 ? sk_X509_value(certs, 0) : nullptr;
        if (signer != nullptr && EVP_PKEY_is_a(X509_get0_pubkey(signer), "SM2")) {
            // X509_verify checks SM2 certificates with the identifier set on them.
            ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"),
                                  16);
            // The certificate takes ownership of id, so it must not be freed here.
            X509_set0_distinguishing_id(signer, id);
        }
        // The content, signer info and signature are borrowed from cms and stay valid only until
        // CMS_ContentInfo_free.
        ASN1_OCTET_STRING** content = ok ? CMS_get0_content(cms) : nullptr;
        STACK_OF(CMS_SignerInfo)* infos = ok ? CMS_get0_SignerInfos(cms) : nullptr;
        CMS_SignerInfo* info = infos != nullptr ? sk_CMS_SignerInfo_value(infos, 0) : nullptr;
        ASN1_OCTET_STRING* sig = info != nullptr ? CMS_SignerInfo_get0_signature(info) : nullptr;
        // The null checks come first because the later terms dereference these pointers. The
        // signature is checked directly over the content, which fits a signer info without signed
        // attributes; with them, it would cover the attributes instead. X509_cmp_current_time
        // returns 0 on error, which fails both the < 0 and the > 0 test, so an unreadable date
        // counts as invalid.
        ok = signer != nullptr && content != nullptr && *content != nullptr && sig != nullptr &&
             EvpVerify(X509_get0_pubkey(signer), md, ASN1_STRING_get0_data(sig),
                       size_t(ASN1_STRING_length(sig)), ASN1_STRING_get0_data(*content),
                       size_t(ASN1_STRING_length(*content))) &&
             X509_verify(signer, caKey) == 1 &&
             X509_cmp_current_time(X509_get0_notBefore(signer)) < 0 &&
             X509_cmp_current_time(X509_get0_notAfter(signer)) > 0;
        // Released before ok is tested, so a failed iteration frees its objects too. Both calls
        // accept null.
        sk_X509_pop_free(certs, X509_free);
        CMS_ContentInfo_free(cms);
        if (!ok) {
            state.SkipWithError("the OpenSSL checks failed");
            break;
        }
    }
}

// Prints op's time divided by base's, and nothing if either was filtered out or base has no
// positive time. Both must use the same time unit. For example, 90 against 100 with a target of
// 0.8 prints 0.90 and MISSED.
void Ratio(CTimeCollector& collector, const std::string& what, const std::string& op,
           const std::string& base, double target) {
    auto& t = collector.times;
    if (!t.count(op) || !t.count(base) || t[base] <= 0)
        return;
    const double ratio = t[op] / t[base];
    std::printf("%-48s %6.2f  (target <= %.2f)%s\n", what.c_str(), ratio, target,
                ratio > target ? "  MISSED" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string home = UseFreshQuillmarkHome("verify");
    if (home.empty())
        return 1;
    const std::string work = home + "/pki";
    std::system(("mkdir -m 700 '" + work + "'").c_str());
    std::vector<CSigner> signers;
    // The home folder is already set at this point, so the certificates go into the throw-away
    // database. Each call also adds the signer's CA to "CA", where VerifyPKCS7 looks up the
    // issuer.
    if (!AddSigner(work, "rsa", "rsa", "sha1", CALG_SHA1, L"MY", &signers) ||
        !AddSigner(work, "sm2", "sm2", "sm3", 0x800F, L"ORVEN", &signers)) {
        std::fprintf(stderr, "cannot set up the signers in %s\n", home.c_str());
        return 1;
    }
    for (const CSigner& s : signers) {
        CCase c;
        c.signer = s;
        if (!Prepare(&c)) {
            std::fprintf(stderr, "cannot sign with %s\n", s.name.c_str());
            return 1;
        }
        // Growing the vector may move its elements, so registration, which takes their addresses,
        // waits for a second loop.
        g_cases.push_back(c);
    }
    for (const CCase& c : g_cases) {
        const std::string n = c.signer.name;
        // The bare signature pair is for RSA alone, since BareVerify always uses SHA-1.
        if (n == "rsa") {
            benchmark::RegisterBenchmark(("BareVerify/" + n).c_str(), BareVerify, &c)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("VerifySignature/" + n).c_str(), VerifySignatureOp, &c)
                ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark(("OpensslPKCS7/" + n).c_str(), OpensslPKCS7, &c)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("VerifyPKCS7/" + n).c_str(), VerifyPKCS7Op, &c)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    CTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    Ratio(collector, "VerifySignature RSA / bare EVP verify", "VerifySignature/rsa",
          "BareVerify/rsa", 2.0);
    Ratio(collector, "VerifyPKCS7 RSA / the OpenSSL loop", "VerifyPKCS7/rsa", "OpensslPKCS7/rsa",
          0.8);
    Ratio(collector, "VerifyPKCS7 SM2 / the OpenSSL loop", "VerifyPKCS7/sm2", "OpensslPKCS7/sm2",
          1.15);
    // Freed only after the run, because OpensslPKCS7 borrows the issuer's key from this
    // certificate.
    for (CCase& c : g_cases)
        X509_free(c.ca);
    std::system(("rm -rf '" + home + "'").c_str());
    return 0;
}

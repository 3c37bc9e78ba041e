// Verification beside OpenSSL doing the same checks, over 300 messages of their own (an operation
// that remembered its last answer would gain nothing), the two sides in turns, the order swapped
// every round:
// - VerifySignature (RSA-2048, SHA-1: the certificate decoded from base64, its key imported, the
//   data hashed, the signature checked) beside a bare EVP verify of the same signatures with a key
//   decoded beforehand.
// - VerifyPKCS7 (RSA-2048 and SM2: the issuer looked up in "CA", the message decoded from base64
//   and checked, the signer certificate checked against the issuer and its validity) beside an
//   OpenSSL loop doing the same checks: base64, d2i_CMS_ContentInfo, the signature over the
//   content with the signer certificate's key, X509_verify with the issuer's key, the validity.
// Each side must accept every message, and both must refuse a message with a changed byte.
#include "bench_support.h"
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bench_checks.h"
#include "bench_compare.h"
#include "bench_signers.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "operations/implement_csp.h"
#include "util/encodings.h"

namespace {

constexpr int kMessages = 300;
constexpr int kRounds = 7;

std::string Content(int i) {
    return "Pay " + std::to_string(100 + i) + ".00 to account 6222 0200 1234 5678";
}

struct CCase {
    CSigner signer;
    std::vector<std::string> contents;
    std::vector<std::string> messages;       // PKCS7Data's base64 texts
    std::vector<std::string> signaturesHex;  // GetSignature's signature texts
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

bool Prepare(CCase* c) {
    auto csp = std::make_unique<CImplementCSP>();
    csp->SetCN(c->signer.serial.c_str());
    csp->SetHashAlgorithm(c->signer.hash);
    for (int i = 0; i < kMessages; ++i) {
        c->contents.push_back(Content(i));
        csp->SetSignData(c->contents.back().c_str());
        c->messages.push_back(Take(csp->PKCS7Data()));
        std::string us = Take(csp->GetSignature());
        if (c->messages.back().rfind("E:", 0) == 0 || us.size() < 16)
            return false;
        c->signaturesHex.push_back(us.substr(16));  // "US65001:" and the 8-digit length
    }
    std::vector<BYTE> der = ReadWholeFile(c->signer.files + "/" + c->signer.name + ".der");
    c->certBase64 = Take(b64encode(der.data(), int(der.size())));
    std::vector<BYTE> caDer = ReadWholeFile(c->signer.files + "/" + c->signer.name + "ca.der");
    const unsigned char* p = caDer.data();
    c->ca = d2i_X509(nullptr, &p, long(caDer.size()));
    return c->ca != nullptr && !c->certBase64.empty();
}

// Seconds per message for each side over the messages in `order`, or -1 when one is refused.

double VerifySignatureOp(const CCase& c, const std::vector<int>& order) {
    auto csp = std::make_unique<CImplementCSP>();
    csp->SetHashAlgorithm(c.signer.hash);
    const double start = bench::Now();
    for (int i : order) {
        char* text = csp->VerifySignature(c.contents[i].c_str(), c.signaturesHex[i].c_str(),
                                          c.certBase64.c_str());
        const bool ok = text != nullptr && text[0] == 'A';
        std::free(text);
        if (!ok)
            return -1;
    }
    return (bench::Now() - start) / double(order.size());
}

double BareVerify(const CCase& c, const std::vector<int>& order) {
    std::vector<BYTE> der = ReadWholeFile(c.signer.files + "/" + c.signer.name + ".der");
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    EVP_PKEY* key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
    std::vector<std::vector<BYTE>> signatures;
    for (const std::string& hex : c.signaturesHex)
        signatures.push_back(bench::HexBytes(hex));
    bool ok = key != nullptr;
    const double start = bench::Now();
    for (size_t k = 0; k < order.size() && ok; ++k) {
        const int i = order[k];
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
             EVP_DigestVerify(ctx, signatures[i].data(), signatures[i].size(),
                              reinterpret_cast<const BYTE*>(c.contents[i].data()),
                              c.contents[i].size()) == 1;
        EVP_MD_CTX_free(ctx);
    }
    const double seconds = bench::Now() - start;
    X509_free(cert);
    return ok ? seconds / double(order.size()) : -1;
}

bool VerifyPKCS7Once(CImplementCSP& csp, const CCase& c, const std::string& message) {
    csp.SetIssuerCN(c.signer.caSerial.c_str());
    char* text = csp.VerifyPKCS7(message.c_str());
    const bool ok = text != nullptr && text[0] == 'A';
    std::free(text);
    return ok;
}

double VerifyPKCS7Op(const CCase& c, const std::vector<int>& order) {
    auto csp = std::make_unique<CImplementCSP>();
    const double start = bench::Now();
    for (int i : order)
        if (!VerifyPKCS7Once(*csp, c, c.messages[i]))
            return -1;
    return (bench::Now() - start) / double(order.size());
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

bool OpensslPKCS7Once(const CCase& c, const std::string& message) {
    const EVP_MD* md = c.signer.algid == 0x800F ? EVP_sm3() : EVP_sha1();
    EVP_PKEY* caKey = X509_get0_pubkey(c.ca);
    std::vector<unsigned char> der(message.size());
    {
        EVP_ENCODE_CTX* b64 = EVP_ENCODE_CTX_new();
        int n = 0, tail = 0;
        EVP_DecodeInit(b64);
        EVP_DecodeUpdate(b64, der.data(), &n,
                         reinterpret_cast<const unsigned char*>(message.data()),
                         int(message.size()));
        EVP_DecodeFinal(b64, der.data() + n, &tail);
        EVP_ENCODE_CTX_free(b64);
        const unsigned char* p = der.data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, n + tail);
        bool ok = cms != nullptr;
        STACK_OF(X509)* certs = ok ? CMS_get1_certs(cms) : nullptr;
        X509* signer =
            certs != nullptr && sk_X509_num(certs) > 0 ? sk_X509_value(certs, 0) : nullptr;
        if (signer != nullptr && EVP_PKEY_is_a(X509_get0_pubkey(signer), "SM2")) {
            // X509_verify checks SM2 certificates with the identifier set on them.
            ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"),
                                  16);
            X509_set0_distinguishing_id(signer, id);
        }
        ASN1_OCTET_STRING** content = ok ? CMS_get0_content(cms) : nullptr;
        STACK_OF(CMS_SignerInfo)* infos = ok ? CMS_get0_SignerInfos(cms) : nullptr;
        CMS_SignerInfo* info = infos != nullptr ? sk_CMS_SignerInfo_value(infos, 0) : nullptr;
        ASN1_OCTET_STRING* sig = info != nullptr ? CMS_SignerInfo_get0_signature(info) : nullptr;
        ok = signer != nullptr && content != nullptr && *content != nullptr && sig != nullptr &&
             EvpVerify(X509_get0_pubkey(signer), md, ASN1_STRING_get0_data(sig),
                       size_t(ASN1_STRING_length(sig)), ASN1_STRING_get0_data(*content),
                       size_t(ASN1_STRING_length(*content))) &&
             X509_verify(signer, caKey) == 1 &&
             X509_cmp_current_time(X509_get0_notBefore(signer)) < 0 &&
             X509_cmp_current_time(X509_get0_notAfter(signer)) > 0;
        sk_X509_pop_free(certs, X509_free);
        CMS_ContentInfo_free(cms);
        return ok;
    }
}

double OpensslPKCS7(const CCase& c, const std::vector<int>& order) {
    const double start = bench::Now();
    for (int i : order)
        if (!OpensslPKCS7Once(c, c.messages[i]))
            return -1;
    return (bench::Now() - start) / double(order.size());
}

// The message with one byte of its base64 changed, which must be refused.
std::string Tampered(const std::string& message) {
    std::string t = message;
    size_t at = t.size() / 2;
    while (at < t.size() && !std::isalnum(static_cast<unsigned char>(t[at])))
        ++at;
    if (at < t.size())
        t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
}

}  // namespace

int main() {
    const std::string home = UseFreshQuillmarkHome("verify");
    if (home.empty())
        return 1;
    const std::string work = home + "/pki";
    std::system(("mkdir -m 700 '" + work + "'").c_str());
    std::vector<CSigner> signers;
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
        g_cases.push_back(c);
    }
    bench::PrintLoad("bench_verify");
    int missed = 0;
    int round = 0;
    // Every round of a side takes the messages in an order of its own (a rotation), so no side
    // meets a message in the order the other just did.
    auto order = [&round]() {
        std::vector<int> o;
        const int shift = (37 * ++round) % kMessages;
        for (int i = 0; i < kMessages; ++i)
            o.push_back((i + shift) % kMessages);
        return o;
    };
    for (const CCase& c : g_cases) {
        auto csp = std::make_unique<CImplementCSP>();
        if (VerifyPKCS7Once(*csp, c, Tampered(c.messages[0])) ||
            OpensslPKCS7Once(c, Tampered(c.messages[0]))) {
            std::printf("a changed %s message was accepted: no figures\n", c.signer.name.c_str());
            return 1;
        }
        const std::string n = c.signer.name == "rsa" ? "RSA-2048" : "SM2";
        if (c.signer.name == "rsa")
            missed += !bench::Report(
                "VerifySignature " + n + ", 300 distinct signatures, vs bare EVP verify",
                bench::Interleave(
                    kRounds, [&] { return VerifySignatureOp(c, order()); },
                    [&] { return BareVerify(c, order()); }),
                2.0, true, "VerifySignature", "EVP");
        missed +=
            !bench::Report("VerifyPKCS7 " + n + ", 300 distinct messages, vs the OpenSSL loop",
                           bench::Interleave(
                               kRounds, [&] { return VerifyPKCS7Op(c, order()); },
                               [&] { return OpensslPKCS7(c, order()); }),
                           1.0, true, "VerifyPKCS7", "OpenSSL");
    }
    for (CCase& c : g_cases)
        X509_free(c.ca);
    std::system(("rm -rf '" + home + "'").c_str());
    std::printf("bench_verify: %d goal(s) missed\n", missed);
    return 0;
}

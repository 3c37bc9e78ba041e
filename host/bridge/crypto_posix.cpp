// The prompt's certificate summary and SHA-256 with OpenSSL.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

#include "bridge/crypto.h"

namespace quill::bridge {

namespace {

// Frees p at scope exit, so early returns need no cleanup. Copying an Owner would free p twice.
template <typename T, void (*Free)(T*)>
struct Owner {
    T* p;
    ~Owner() {
        if (p != nullptr)
            Free(p);
    }
};
// OPENSSL_free is a macro and cannot be a template argument, hence this function.
void FreeBytes(unsigned char* p) {
    OPENSSL_free(p);
}

std::string CommonName(X509_NAME* name) {
    int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at >= 0) {
        Owner<unsigned char, FreeBytes> text{nullptr};
        int n =
            ASN1_STRING_to_UTF8(&text.p, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
        if (n >= 0)
            return std::string(reinterpret_cast<char*>(text.p), static_cast<size_t>(n));
    }
    // No common name: the whole name, as RFC 2253 writes it.
    Owner<BIO, BIO_free_all> out{BIO_new(BIO_s_mem())};
    // Without ESC_MSB, letters beyond ASCII stay readable UTF-8 instead of becoming backslash
    // escapes.
    if (out.p == nullptr ||
        X509_NAME_print_ex(out.p, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return std::string();
    char* data = nullptr;
    // data points into the BIO's own memory, so the string must be copied before out is destroyed.
    long n = BIO_get_mem_data(out.p, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool SummarizeCertificate(std::string_view der, CertSummary* summary) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    Owner<X509, X509_free> cert{d2i_X509(nullptr, &p, static_cast<long>(der.size()))};
    if (cert.p == nullptr)
        return false;
    summary->subject = CommonName(X509_get_subject_name(cert.p));
    summary->issuer = CommonName(X509_get_issuer_name(cert.p));
    // Every byte of the serial number's encoding, most significant first, as the object's CN
    // gives it (a leading zero byte included).
    summary->serial.clear();
    Owner<unsigned char, FreeBytes> encoded{nullptr};
    int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.p), &encoded.p);
    // Skips the DER tag and length byte: 02 02 1A 2B gives "1a2b". When the length byte has its
    // top bit set, its low seven bits count further length bytes, so 02 81 C8 puts the number at
    // 3.
    size_t at = 2;
    if (n > 2 && (encoded.p[1] & 0x80) != 0)
        at += encoded.p[1] & 0x7F;
    if (n > 0 && static_cast<size_t>(n) > at)
        summary->serial = LowerHex(encoded.p + at, static_cast<size_t>(n) - at);
    struct tm end = {};
    summary->notAfter.clear();
    // The broken-down time is UTC, with years from 1900 and months from 0: 127 and 11 print as
    // 2027-12. When the time cannot be read, notAfter stays empty and the prompt says "(unknown)".
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.p), &end) == 1) {
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d UTC", end.tm_year + 1900,
                      end.tm_mon + 1, end.tm_mday, end.tm_hour, end.tm_min);
        summary->notAfter = text;
    }
    return true;
}

struct Sha256::Impl {
    // ctx must be declared before ok, whose initializer uses it.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
    // A failure sticks: later pieces are ignored and Final reports it, so no digest of partial
    // data comes out.
    if (impl_->ok && !bytes.empty())
        impl_->ok = EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) == 1;
}

bool Sha256::Final(unsigned char (&digest)[32]) {
    unsigned int n = 0;
    bool ok = impl_->ok && EVP_DigestFinal_ex(impl_->ctx, digest, &n) == 1 && n == 32;
    // The context is finished after one digest. Clearing ok makes later Updates do nothing and a
    // second HexDigest return "".
    impl_->ok = false;
    return ok;
}

}  // namespace quill::bridge

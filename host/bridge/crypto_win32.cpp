// The prompt's certificate summary and SHA-256 with CryptoAPI.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>

#include "bridge/crypto.h"
#include "util/wide_text.h"

namespace quill::bridge {

namespace {

// flags picks the side of the certificate: 0 for the subject, CERT_NAME_ISSUER_FLAG for the
// issuer.
std::string NameOf(PCCERT_CONTEXT cert, DWORD flags) {
    // The call takes its type parameter as a non-const pointer, so the OID is copied to a writable
    // array.
    char oid[] = szOID_COMMON_NAME;
    WCHAR text[1024];
    DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, flags, oid, text, 1024);
    // The count includes the terminating null, so 1 means an empty name.
    if (n <= 1) {
        // No common name: the whole name.
        n = CertGetNameStringW(cert, CERT_NAME_RDN_TYPE, flags, nullptr, text, 1024);
    }
    return n > 1 ? NarrowToUtf8(text) : std::string();
}

}  // namespace

bool SummarizeCertificate(std::string_view der, CertSummary* summary) {
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()));
    if (cert == nullptr)
        return false;
    summary->subject = NameOf(cert, 0);
    summary->issuer = NameOf(cert, CERT_NAME_ISSUER_FLAG);
    // Every byte of the serial number, most significant first, as the object's CN gives it
    // (the blob holds them least significant first).
    const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
    // Works on a copy, since the blob belongs to the certificate context: bytes 2B 1A there become
    // "1a2b".
    std::string reversed(serial.pbData, serial.pbData + serial.cbData);
    std::reverse(reversed.begin(), reversed.end());
    summary->serial =
        LowerHex(reinterpret_cast<const unsigned char*>(reversed.data()), reversed.size());
    SYSTEMTIME end;
    summary->notAfter.clear();
    // SYSTEMTIME holds the full year and months from 1, so nothing is added here, unlike with
    // struct tm.
    if (FileTimeToSystemTime(&cert->pCertInfo->NotAfter, &end)) {
        char text[64];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u UTC", end.wYear, end.wMonth,
                      end.wDay, end.wHour, end.wMinute);
        summary->notAfter = text;
    }
    // serial and pCertInfo point into the context, so it is freed only after everything has been
    // copied to summary.
    CertFreeCertificateContext(cert);
    return true;
}

struct Sha256::Impl {
    // Both handles start at 0 so that the destructor releases just what was acquired, even when
    // the constructor stopped halfway.
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    bool ok = false;
    Impl() {
        // CRYPT_VERIFYCONTEXT opens the provider without a stored key container, as hashing needs
        // no key.
        ok = CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
             CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash);
    }
    ~Impl() {
        // The hash goes first, as it belongs to the provider released after it.
        if (hash != 0)
            CryptDestroyHash(hash);
        if (prov != 0)
            CryptReleaseContext(prov, 0);
    }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
    while (impl_->ok && !bytes.empty()) {
        // CryptHashData takes a 32-bit length, so longer input goes in steps of 1 GiB: 2.5 GiB
        // takes three calls, the last with 0.5 GiB.
        DWORD step = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        impl_->ok =
            CryptHashData(impl_->hash, reinterpret_cast<const BYTE*>(bytes.data()), step, 0);
        bytes.remove_prefix(step);
    }
}

bool Sha256::Final(unsigned char (&digest)[32]) {
    DWORD n = 32;
    // n goes in as the buffer's size and comes back as the digest's length. Reading the value
    // closes the hash to more data, hence ok is cleared below.
    bool ok = impl_->ok && CryptGetHashParam(impl_->hash, HP_HASHVAL, digest, &n, 0) && n == 32;
    impl_->ok = false;
    return ok;
}

}  // namespace quill::bridge

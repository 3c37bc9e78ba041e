// Checks of a certificate against its issuer (CertVerifySubjectCertificateContext), and the
// signature checks shared with the signed-message code. SM2 signatures are checked with the
// distinguishing identifier "1234567812345678", as SM2 certificates are signed.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "cert_signature.h"
#include "crypt_internal.h"
#include "entry_point.h"

using namespace quill::posix;

namespace quill::posix::cert {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// A row ties a signature OID to the digest to verify with; CertSignedBy finds its row by comparing
// dotted OID text.
struct SignatureAlg {
    const char* oid;
    const char* digest;  // OpenSSL digest name
    // Must agree with the kind of the issuer's key, or CertSignedBy refuses the signature before
    // verifying it.
    bool sm2;
};

// Certificate signature algorithms: RSA PKCS#1 v1.5, ECDSA and SM2, by their X.509 OIDs.
const SignatureAlg kCertSignatureAlgs[] = {
    {"1.2.840.113549.1.1.4", "MD5", false},     {"1.2.840.113549.1.1.5", "SHA1", false},
    {"1.2.840.113549.1.1.14", "SHA224", false}, {"1.2.840.113549.1.1.11", "SHA256", false},
    {"1.2.840.113549.1.1.12", "SHA384", false}, {"1.2.840.113549.1.1.13", "SHA512", false},
    {"1.2.840.10045.4.1", "SHA1", false},       {"1.2.840.10045.4.3.2", "SHA256", false},
    {"1.2.840.10045.4.3.3", "SHA384", false},   {"1.2.840.10045.4.3.4", "SHA512", false},
    {"1.2.156.10197.1.501", "SM3", true},
};

}  // namespace

// The caller owns the key and frees it with EVP_PKEY_free; CertSignedBy treats nullptr as a key
// that could not be read.
EVP_PKEY* PublicKeyOf(const ParsedCert& cert) {
    return quill::posix::PublicKeyFromSpki(cert.spki.data, cert.spki.size);
}

// True only when the signature matches. A digest that cannot be fetched, a failed allocation and a
// wrong signature all give false, so callers cannot tell them apart. The key stays the caller's.
bool VerifySignature(EVP_PKEY* key, const char* digest, const uint8_t* data, size_t size,
                     const uint8_t* signature, size_t signatureSize) {
    EVP_MD* md = EVP_MD_fetch(nullptr, digest, nullptr);
    if (md == nullptr)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> mctx(EVP_MD_CTX_new());
    bool ok = mctx != nullptr;
    if (ok && quill::posix::IsSm2Key(key)) {
        // SM2 hashes the signer's identifier ahead of the data, so it has to be set on a key
        // context before EVP_DigestVerifyInit starts the digest. The sizeof less one leaves out
        // the terminator, giving 16 bytes.
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new(key, nullptr));
        ok = pctx != nullptr && EVP_PKEY_CTX_set1_id(pctx.get(), quill::posix::kSm2DefaultId,
                                                     sizeof(quill::posix::kSm2DefaultId) - 1) > 0;
        if (ok)
            EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
        ok = ok && EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, key) == 1 &&
             EVP_DigestVerify(mctx.get(), signature, signatureSize, data, size) == 1;
        // The digest context does not own pctx, which is freed at the end of this block while mctx
        // lives on; detaching it keeps mctx from holding a dangling pointer.
        EVP_MD_CTX_set_pkey_ctx(mctx.get(), nullptr);
    } else if (ok) {
        ok = EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, key) == 1 &&
             EVP_DigestVerify(mctx.get(), signature, signatureSize, data, size) == 1;
    }
    EVP_MD_free(md);
    return ok;
}

// Verifies the subject's raw signed bytes (tbs) with the issuer's public key. An OID that is not
// in the table, or an unreadable key, counts as not signed.
bool CertSignedBy(const ParsedCert& subject, const ParsedCert& issuer) {
    std::string oid;
    if (!der::OidToText(subject.signatureOid, &oid))
        return false;
    const SignatureAlg* alg = nullptr;
    for (const SignatureAlg& a : kCertSignatureAlgs)
        if (oid == a.oid)
            alg = &a;
    if (alg == nullptr)
        return false;
    EVP_PKEY* key = PublicKeyOf(issuer);
    if (key == nullptr)
        return false;
    // VerifySignature picks its SM2 path from the key alone, so the algorithm is matched first:
    // ECDSA with SHA256 under an SM2 key, or SM3 under an RSA key, fails here.
    bool ok = alg->sm2 == quill::posix::IsSm2Key(key) &&
              VerifySignature(key, alg->digest, subject.tbs.data, subject.tbs.size,
                              subject.signature.data, subject.signature.size);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace quill::posix::cert

using namespace quill::posix;
using namespace quill::posix::cert;

// The flags go in as the checks wanted and come out as those that did not pass. TRUE means only
// that the checks ran: asking for signature and time on an expired but correctly signed
// certificate returns TRUE with the time flag still set.
extern "C" BOOL WINAPI CertVerifySubjectCertificateContext(PCCERT_CONTEXT pSubject,
                                                           PCCERT_CONTEXT pIssuer,
                                                           DWORD* pdwFlags) {
    const Call call = Called(__func__, pSubject, pIssuer, pdwFlags);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        const DWORD known = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG |
                            CERT_STORE_REVOCATION_FLAG | CERT_STORE_NO_CRL_FLAG |
                            CERT_STORE_NO_ISSUER_FLAG;
        if (pdwFlags == nullptr || (*pdwFlags & ~known) != 0)
            return Fail(static_cast<DWORD>(E_INVALIDARG));
        // Held until the lambda returns, so it covers both the lookups and the later reads of the
        // contexts.
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        Context* subject = ContextOf(pSubject);
        if (subject == nullptr)
            return FALSE;
        Context* issuer = nullptr;
        if (*pdwFlags & (CERT_STORE_SIGNATURE_FLAG | CERT_STORE_REVOCATION_FLAG)) {
            issuer = ContextOf(pIssuer);
            if (issuer == nullptr)
                return FALSE;  // both checks need the issuer
        }
        // The issuer is dereferenced only behind the signature flag, for which the block above has
        // already required a context.
        if ((*pdwFlags & CERT_STORE_SIGNATURE_FLAG) &&
            CertSignedBy(subject->cert().parsed, issuer->cert().parsed))
            *pdwFlags &= ~static_cast<DWORD>(CERT_STORE_SIGNATURE_FLAG);
        if (*pdwFlags & CERT_STORE_TIME_VALIDITY_FLAG) {
            int64_t now = static_cast<int64_t>(time(nullptr));
            // Both ends of the validity period count as valid.
            if (now >= subject->cert().parsed.notBefore && now <= subject->cert().parsed.notAfter)
                *pdwFlags &= ~static_cast<DWORD>(CERT_STORE_TIME_VALIDITY_FLAG);
        }
        // No CRLs are kept: a revocation check stays unanswered, as Windows reports it.
        if (*pdwFlags & CERT_STORE_REVOCATION_FLAG)
            *pdwFlags |= CERT_STORE_NO_CRL_FLAG;
        return TRUE;
    });
}

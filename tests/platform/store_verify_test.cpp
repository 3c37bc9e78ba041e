// CertVerifySubjectCertificateContext: each flag is cleared when its check passes (signature by
// the issuer's key, current time within the validity), for RSA and SM2 issuers; on Linux the
// verdicts are compared with those of `openssl verify` on the same pairs.
#include <cstdio>
#include <fstream>
#include <string>

#include "cert_fixtures.h"
#include "conformance.h"
#include "support/handles.h"

namespace {

const DWORD kBoth = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;

using support::Cert;
#define CERT(name) support::CertOf(fixtures::name, sizeof(fixtures::name))

struct Pair {
    const char* what;
    const unsigned char* subject;
    size_t subjectSize;
    const unsigned char* issuer;
    size_t issuerSize;
    DWORD flagsLeft;  // of kBoth after the call
    bool sm2;
};
#define P(s, i) fixtures::s, sizeof(fixtures::s), fixtures::i, sizeof(fixtures::i)

const Pair kPairs[] = {
    {"RSA leaf by its CA", P(k_rsa_leaf_der, k_rsa_ca_der), 0, false},
    {"RSA CA by itself", P(k_rsa_ca_der, k_rsa_ca_der), 0, false},
    {"RSA leaf by another key of the same name", P(k_rsa_leaf_der, k_other_ca_der),
     CERT_STORE_SIGNATURE_FLAG, false},
    {"expired leaf by its CA", P(k_expired_der, k_rsa_ca_der), CERT_STORE_TIME_VALIDITY_FLAG,
     false},
    {"expired leaf by another key", P(k_expired_der, k_other_ca_der), kBoth, false},
    {"SM2 leaf by its CA", P(k_sm2_leaf_der, k_sm2_ca_der), 0, true},
    {"SM2 leaf by an RSA CA", P(k_sm2_leaf_der, k_rsa_ca_der), CERT_STORE_SIGNATURE_FLAG, true},
    {"RSA leaf by an SM2 CA", P(k_rsa_leaf_der, k_sm2_ca_der), CERT_STORE_SIGNATURE_FLAG, true},
};

TEST(VerifySubject, FlagsLeftAreTheChecksThatFailed) {
    for (const Pair& p : kPairs) {
        if (p.sm2 && conformance::UnderWine()) {
            printf("skipped under Wine, which has no SM2: %s\n", p.what);
            continue;
        }
        Cert subject = support::CertOf(p.subject, p.subjectSize);
        Cert issuer = support::CertOf(p.issuer, p.issuerSize);
        ASSERT_NE(subject.get(), nullptr) << p.what;
        ASSERT_NE(issuer.get(), nullptr) << p.what;
        DWORD flags = kBoth;
        EXPECT_TRUE(CertVerifySubjectCertificateContext(subject.get(), issuer.get(), &flags))
            << p.what;
        EXPECT_EQ(flags, p.flagsLeft) << p.what;
    }
}

TEST(VerifySubject, EachFlagAlone) {
    Cert expired = CERT(k_expired_der), ca = CERT(k_rsa_ca_der);
    DWORD flags = CERT_STORE_SIGNATURE_FLAG;
    EXPECT_TRUE(CertVerifySubjectCertificateContext(expired.get(), ca.get(), &flags));
    EXPECT_EQ(flags, 0u);
    flags = CERT_STORE_TIME_VALIDITY_FLAG;
    EXPECT_TRUE(CertVerifySubjectCertificateContext(expired.get(), nullptr, &flags));
    EXPECT_EQ(flags, static_cast<DWORD>(CERT_STORE_TIME_VALIDITY_FLAG));
    flags = 0;
    EXPECT_TRUE(CertVerifySubjectCertificateContext(expired.get(), ca.get(), &flags));
    EXPECT_EQ(flags, 0u);
}

TEST(VerifySubject, RefusesBadArguments) {
    SKIP_ON_WINE("Wine 8 dereferences the missing flags and issuer");
    Cert leaf = CERT(k_rsa_leaf_der);
    EXPECT_FALSE(CertVerifySubjectCertificateContext(leaf.get(), nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    DWORD flags = 0x100;  // no such check
    EXPECT_FALSE(CertVerifySubjectCertificateContext(leaf.get(), leaf.get(), &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    flags = CERT_STORE_SIGNATURE_FLAG;  // a signature check needs the issuer
    EXPECT_FALSE(CertVerifySubjectCertificateContext(leaf.get(), nullptr, &flags));
}

#ifndef _WIN32
void WritePem(const std::string& path, const unsigned char* der, size_t size) {
    std::string derPath = path + ".der";
    std::ofstream(derPath, std::ios::binary).write(reinterpret_cast<const char*>(der), size);
    std::string cmd = "openssl x509 -inform DER -in '" + derPath + "' -out '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// OpenSSL 3.0's verify command cannot check SM2 certificate signatures, so for pairs with an SM2
// side the judge is `openssl dgst` over the subject's signed part with the issuer's key.
bool OpensslSignedBy(const std::string& dir) {
    std::string script = "cd '" + dir +
                         "' && openssl asn1parse -in subject.pem -strparse 4 -out tbs.der -noout"
                         " && off=$(openssl asn1parse -in subject.pem | grep 'BIT STRING' | tail -1"
                         " | cut -d: -f1 | tr -d ' ')"
                         " && openssl asn1parse -in subject.pem -strparse $off -out sig.der -noout"
                         " && openssl x509 -in issuer.pem -pubkey -noout > pub.pem"
                         " && openssl dgst -sm3 -verify pub.pem -sigopt distid:1234567812345678"
                         " -signature sig.der tbs.der";
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

// The openssl command as the independent judge: it accepts exactly the pairs we find good.
TEST(VerifySubject, AgreesWithOpenssl) {
    std::string dir = conformance::g_freshHome.path;
    for (const Pair& p : kPairs) {
        WritePem(dir + "/subject.pem", p.subject, p.subjectSize);
        WritePem(dir + "/issuer.pem", p.issuer, p.issuerSize);
        std::string cmd = "openssl verify -CAfile '" + dir + "/issuer.pem' '" + dir +
                          "/subject.pem' >/dev/null 2>&1";
        bool opensslGood = p.sm2 ? OpensslSignedBy(dir) : std::system(cmd.c_str()) == 0;
        EXPECT_EQ(opensslGood, p.flagsLeft == 0) << p.what;
    }
}
#endif

}  // namespace

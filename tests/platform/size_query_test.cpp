// The two-call size protocol as the real entry points answer it, one row per call: no buffer gives
// the size and TRUE; a buffer one byte short gives FALSE, ERROR_MORE_DATA and the size; a buffer
// of that size gives the bytes; a null size pointer gives the error of the call's family. The
// provider calls check the pointer (ERROR_INVALID_PARAMETER, as Wine's ADVAPI32 does); Wine's
// CRYPT32 reads through it and crashes, where this layer answers E_INVALIDARG.
#include <functional>

#include "cert_fixtures.h"
#include "prov_support.h"

using namespace prov;

namespace {

// What the rows work on: a verify context with an exchange key pair, a finished hash, a
// certificate context.
struct Subjects {
    Prov prov;
    Key key;
    Hash hash;
    PCCERT_CONTEXT cert = nullptr;
    Subjects() {
        if (!CryptAcquireContextW(prov.out(), nullptr, kEnhanced, PROV_RSA_FULL,
                                  CRYPT_VERIFYCONTEXT))
            return;
        CryptGenKey(prov.get(), AT_KEYEXCHANGE, (1024u << 16), key.out());
        if (CryptCreateHash(prov.get(), CALG_SHA1, 0, 0, hash.out()))
            CryptHashData(hash.get(), reinterpret_cast<const BYTE*>("abc"), 3, 0);
        cert = CertCreateCertificateContext(X509_ASN_ENCODING, fixtures::k_rsa_leaf_der,
                                            sizeof fixtures::k_rsa_leaf_der);
    }
    ~Subjects() {
        if (cert != nullptr)
            CertFreeCertificateContext(cert);
    }
};

using Call = std::function<BOOL(Subjects&, BYTE*, DWORD*)>;

struct Row {
    const char* name;
    Call call;
    DWORD nullSizeError;       // the answer for a null size pointer
    bool wineCrashes = false;  // Wine reads through the null size pointer
};

const DWORD kInvalidParameter = ERROR_INVALID_PARAMETER;
const DWORD kInvalidArg = static_cast<DWORD>(E_INVALIDARG);

const Row kRows[] = {
    {"CryptGetProvParam(PP_NAME)",
     [](Subjects& s, BYTE* out, DWORD* size) {
         return CryptGetProvParam(s.prov.get(), PP_NAME, out, size, 0);
     },
     kInvalidParameter},
    {"CryptExportKey(PUBLICKEYBLOB)",
     [](Subjects& s, BYTE* out, DWORD* size) {
         return CryptExportKey(s.key.get(), 0, PUBLICKEYBLOB, 0, out, size);
     },
     kInvalidParameter},
    {"CryptGetKeyParam(KP_ALGID)",
     [](Subjects& s, BYTE* out, DWORD* size) {
         return CryptGetKeyParam(s.key.get(), KP_ALGID, out, size, 0);
     },
     kInvalidParameter},
    {"CryptGetHashParam(HP_HASHSIZE)",
     [](Subjects& s, BYTE* out, DWORD* size) {
         return CryptGetHashParam(s.hash.get(), HP_HASHSIZE, out, size, 0);
     },
     kInvalidParameter},
    {"CryptSignHash",
     [](Subjects& s, BYTE* out, DWORD* size) {
         return CryptSignHashW(s.hash.get(), AT_KEYEXCHANGE, nullptr, 0, out, size);
     },
     kInvalidParameter},
    {"CryptExportPublicKeyInfo",
     [](Subjects& s, BYTE* out, DWORD* size) {
         return CryptExportPublicKeyInfo(s.prov.get(), AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                         reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(out), size);
     },
     kInvalidParameter, true},
    {"CertGetCertificateContextProperty(CERT_SHA1_HASH_PROP_ID)",
     [](Subjects& s, BYTE* out, DWORD* size) {
         return CertGetCertificateContextProperty(s.cert, CERT_SHA1_HASH_PROP_ID, out, size);
     },
     kInvalidArg, true},
    {"CryptEncodeObject(X509_INTEGER)",
     [](Subjects&, BYTE* out, DWORD* size) {
         const int value = 0x12345;
         return CryptEncodeObject(X509_ASN_ENCODING, X509_INTEGER, &value, out, size);
     },
     kInvalidArg, true},
    {"CertStrToNameW",
     [](Subjects&, BYTE* out, DWORD* size) {
         return CertStrToNameW(X509_ASN_ENCODING, L"CN=Alice,O=Bank", CERT_X500_NAME_STR, nullptr,
                               out, size, nullptr);
     },
     kInvalidArg, true},
};

TEST(SizeQuery, EveryCallAnswersTheProtocolAlike) {
    Subjects s;
    ASSERT_TRUE(s.prov && s.cert != nullptr);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        DWORD needed = 0;
        ASSERT_TRUE(row.call(s, nullptr, &needed)) << GetLastError();
        ASSERT_GT(needed, 0u);

        Bytes buffer(needed + 16, 0xCC);
        DWORD size = needed - 1;
        SetLastError(0);
        EXPECT_FALSE(row.call(s, buffer.data(), &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(size, needed);

        size = static_cast<DWORD>(buffer.size());
        EXPECT_TRUE(row.call(s, buffer.data(), &size)) << GetLastError();
        EXPECT_LE(size, needed);  // a signature may come out shorter than its size query said

        if (row.wineCrashes && conformance::UnderWine())
            continue;
        SetLastError(0);
        EXPECT_FALSE(row.call(s, buffer.data(), nullptr));
        EXPECT_EQ(GetLastError(), row.nullSizeError);
    }
}

}  // namespace

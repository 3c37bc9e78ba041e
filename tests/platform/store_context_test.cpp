// Certificate contexts and stores: CERT_INFO as Windows fills it, reference counting, the
// enumeration's reference passing, add dispositions, deletion, properties with the size-query
// protocol, and system stores that keep certificates and properties across opens.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cert_fixtures.h"
#include "conformance.h"

namespace {

// Under Wine every test program shares one prefix: this program's store names are its own.
const WCHAR kStoreName[] = L"QuillTest_store_context";

PCCERT_CONTEXT Create(const unsigned char* der, size_t size) {
    return CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(size));
}
#define CREATE(name) Create(fixtures::name, sizeof(fixtures::name))

const char kAlice[] = "C=CN, O=Quill Bank, OU=Retail, CN=Alice";
const char kCa[] = "C=CN, O=Quill Bank, CN=Quill Test CA";

HCERTSTORE OpenSystem(const WCHAR* name) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, 0x10001, name);
}

HCERTSTORE OpenMemory() {
    return CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
}

BOOL AddEncoded(HCERTSTORE store, const unsigned char* der, size_t size, DWORD disposition,
                PCCERT_CONTEXT* out = nullptr) {
    return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(size),
                                            disposition, out);
}

std::string SubjectOf(PCCERT_CONTEXT c) {
    char text[256];
    CertNameToStrA(X509_ASN_ENCODING, &c->pCertInfo->Subject, CERT_X500_NAME_STR, text,
                   sizeof text);
    return text;
}

std::vector<std::string> Subjects(HCERTSTORE store) {
    std::vector<std::string> out;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
        out.push_back(SubjectOf(c));
    return out;
}

void SetKeyProv(PCCERT_CONTEXT cert, const WCHAR* container, DWORD keySpec) {
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<LPWSTR>(container);
    info.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = keySpec;
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        << std::hex << static_cast<unsigned>(GetLastError());
}

std::vector<BYTE> KeyProvBlock(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return {};
    std::vector<BYTE> block(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size))
        return {};
    return block;
}

// Our stores keep insertion order. Wine's (like Windows' registry stores) have an order of their
// own, so there only the members are compared.
void ExpectStoreOrder(std::vector<std::string> actual, std::vector<std::string> expected) {
    if (conformance::UnderWine()) {
        std::sort(actual.begin(), actual.end());
        std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(actual, expected);
}

// Removes this program's system store, whatever an earlier run left in it.
void EmptySystemStore() {
    HCERTSTORE store = OpenSystem(kStoreName);
    if (store == nullptr)
        return;
    std::vector<PCCERT_CONTEXT> all;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
        all.push_back(CertDuplicateCertificateContext(c));
    for (PCCERT_CONTEXT x : all)
        CertDeleteCertificateFromStore(x);
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
}

TEST(CertContext, FillsCertInfoAsWindowsDoes) {
    PCCERT_CONTEXT leaf = CREATE(k_rsa_leaf_der);
    ASSERT_NE(leaf, nullptr) << std::hex << static_cast<unsigned>(GetLastError());
    const CERT_INFO* info = leaf->pCertInfo;
    EXPECT_EQ(leaf->dwCertEncodingType, static_cast<DWORD>(X509_ASN_ENCODING));
    EXPECT_EQ(leaf->cbCertEncoded, sizeof(fixtures::k_rsa_leaf_der));
    EXPECT_EQ(info->dwVersion, static_cast<DWORD>(CERT_V1));  // made without extensions
    // Serial 0x8001fe: least significant byte first, the sign byte of the DER INTEGER kept.
    const BYTE serial[] = {0xfe, 0x01, 0x80, 0x00};
    ASSERT_EQ(info->SerialNumber.cbData, sizeof serial);
    EXPECT_EQ(memcmp(info->SerialNumber.pbData, serial, sizeof serial), 0);
    EXPECT_STREQ(info->SignatureAlgorithm.pszObjId, "1.2.840.113549.1.1.11");
    EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1");
    EXPECT_EQ(info->SubjectPublicKeyInfo.PublicKey.cUnusedBits, 0u);
    EXPECT_EQ(info->SubjectPublicKeyInfo.PublicKey.cbData, 270u);  // RSAPublicKey of 2048 bits

    // The issuer blob of the leaf is the subject blob of its CA, byte for byte.
    PCCERT_CONTEXT ca = CREATE(k_rsa_ca_der);
    ASSERT_NE(ca, nullptr);
    ASSERT_EQ(info->Issuer.cbData, ca->pCertInfo->Subject.cbData);
    EXPECT_EQ(memcmp(info->Issuer.pbData, ca->pCertInfo->Subject.pbData, info->Issuer.cbData), 0);
    EXPECT_EQ(ca->pCertInfo->dwVersion, static_cast<DWORD>(CERT_V3));
    EXPECT_GT(ca->pCertInfo->cExtension, 0u);  // the CA's basic constraints and key ids
    EXPECT_STREQ(ca->pCertInfo->rgExtension[0].pszObjId, "2.5.29.14");
    CertFreeCertificateContext(ca);
    CertFreeCertificateContext(leaf);
}

TEST(CertContext, ValidityIsFiletime) {
    PCCERT_CONTEXT expired = CREATE(k_expired_der);
    ASSERT_NE(expired, nullptr);
    // 2001-01-01T00:00:00Z and 2002-01-01T00:00:00Z in 100 ns ticks since 1601.
    auto ticks = [](const FILETIME& ft) {
        return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    };
    EXPECT_EQ(ticks(expired->pCertInfo->NotBefore), 126227808000000000ULL);
    EXPECT_EQ(ticks(expired->pCertInfo->NotAfter), 126543168000000000ULL);
    CertFreeCertificateContext(expired);
}

TEST(CertContext, RefusesWhatIsNoCertificate) {
    std::vector<BYTE> der(fixtures::k_rsa_leaf_der,
                          fixtures::k_rsa_leaf_der + sizeof(fixtures::k_rsa_leaf_der));
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), 0), nullptr);
    for (size_t cut : {size_t{1}, size_t{10}, der.size() / 2, der.size() - 1})
        EXPECT_EQ(
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(cut)),
            nullptr)
            << "cut at " << cut;
    der[0] = 0x31;  // a SET, not a SEQUENCE
    EXPECT_EQ(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())),
        nullptr);
}

TEST(CertContext, DuplicateSharesTheContext) {
    PCCERT_CONTEXT a = CREATE(k_rsa_ca_der);
    ASSERT_NE(a, nullptr);
    PCCERT_CONTEXT b = CertDuplicateCertificateContext(a);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(CertFreeCertificateContext(a));
    EXPECT_EQ(b->cbCertEncoded, sizeof(fixtures::k_rsa_ca_der));  // still alive
    EXPECT_TRUE(CertFreeCertificateContext(b));
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

TEST(CertContext, ComparesByIssuerAndSerialAndByKey) {
    PCCERT_CONTEXT leaf = CREATE(k_rsa_leaf_der), again = CREATE(k_rsa_leaf_der),
                   ca = CREATE(k_rsa_ca_der);
    ASSERT_TRUE(leaf && again && ca);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, leaf->pCertInfo, again->pCertInfo));
    EXPECT_FALSE(CertCompareCertificate(X509_ASN_ENCODING, leaf->pCertInfo, ca->pCertInfo));
    EXPECT_TRUE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &leaf->pCertInfo->SubjectPublicKeyInfo,
                                         &again->pCertInfo->SubjectPublicKeyInfo));
    EXPECT_FALSE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &leaf->pCertInfo->SubjectPublicKeyInfo,
                                          &ca->pCertInfo->SubjectPublicKeyInfo));
    for (PCCERT_CONTEXT c : {leaf, again, ca})
        CertFreeCertificateContext(c);
}

TEST(CertProperties, KeyProvInfoComesBackInOneBlock) {
    PCCERT_CONTEXT cert = CREATE(k_rsa_leaf_der);
    ASSERT_NE(cert, nullptr);
    DWORD size = 0;
    EXPECT_FALSE(
        CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));

    SetKeyProv(cert, L"quill-container", AT_SIGNATURE);
    ASSERT_TRUE(
        CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    ASSERT_GT(size, sizeof(CRYPT_KEY_PROV_INFO));
    std::vector<BYTE> small(size - 1);
    DWORD smallSize = size - 1;
    EXPECT_FALSE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, small.data(),
                                                   &smallSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(smallSize, size);

    std::vector<BYTE> block = KeyProvBlock(cert);
    ASSERT_EQ(block.size(), size);
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    // The strings live inside the block itself.
    const BYTE* end = block.data() + block.size();
    EXPECT_TRUE(reinterpret_cast<const BYTE*>(info->pwszContainerName) > block.data() &&
                reinterpret_cast<const BYTE*>(info->pwszContainerName) < end);
    EXPECT_EQ(std::wstring(info->pwszContainerName), L"quill-container");
    EXPECT_EQ(std::wstring(info->pwszProvName), MS_ENHANCED_PROV_W);
    EXPECT_EQ(info->dwProvType, static_cast<DWORD>(PROV_RSA_FULL));
    EXPECT_EQ(info->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));

    // Setting no value removes the property.
    EXPECT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    EXPECT_TRUE(KeyProvBlock(cert).empty());
    CertFreeCertificateContext(cert);
}

TEST(CertProperties, HashIsSha1OfTheEncoding) {
    PCCERT_CONTEXT cert = CREATE(k_rsa_ca_der);
    ASSERT_NE(cert, nullptr);
    BYTE hash[20];
    DWORD size = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &size));
    EXPECT_EQ(size, 20u);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, cert->pbCertEncoded, cert->cbCertEncoded, 0));
    BYTE expected[20];
    DWORD expectedSize = sizeof expected;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, expected, &expectedSize, 0));
    EXPECT_EQ(memcmp(hash, expected, 20), 0);
    CryptDestroyHash(h);
    CryptReleaseContext(prov, 0);
    CertFreeCertificateContext(cert);
}

TEST(MemoryStore, EnumeratesInInsertionOrderAndPassesTheReferenceOn) {
    HCERTSTORE store = OpenMemory();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der,
                           CERT_STORE_ADD_NEW));
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    ASSERT_TRUE(AddEncoded(store, fixtures::k_expired_der, sizeof fixtures::k_expired_der,
                           CERT_STORE_ADD_NEW));
    ExpectStoreOrder(Subjects(store), {kAlice, kCa, "CN=Expired"});
    // A full enumeration leaves no context behind: closing with the check flag succeeds.
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST(MemoryStore, CheckedCloseReportsLiveContextsButCloses) {
    HCERTSTORE store = OpenMemory();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    PCCERT_CONTEXT held = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->hCertStore, store);
    EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
    // The context outlives the store's handle.
    EXPECT_EQ(held->cbCertEncoded, sizeof(fixtures::k_rsa_ca_der));
    EXPECT_TRUE(CertFreeCertificateContext(held));
}

TEST(MemoryStore, AddDispositions) {
    HCERTSTORE store = OpenMemory();
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT first = nullptr;
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW, &first));
    SetKeyProv(first, L"kept", AT_KEYEXCHANGE);

    EXPECT_FALSE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                            CERT_STORE_ADD_NEW));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_EXISTS));

    PCCERT_CONTEXT existing = nullptr;
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_USE_EXISTING, &existing));
    EXPECT_FALSE(KeyProvBlock(existing).empty()) << "the existing copy keeps its property";
    CertFreeCertificateContext(existing);
    EXPECT_EQ(Subjects(store).size(), 1u);

    PCCERT_CONTEXT replaced = nullptr;
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_REPLACE_EXISTING, &replaced));
    EXPECT_TRUE(KeyProvBlock(replaced).empty()) << "the replacement brings no property";
    CertFreeCertificateContext(replaced);
    EXPECT_EQ(Subjects(store).size(), 1u);

    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_ALWAYS));
    EXPECT_EQ(Subjects(store).size(), 2u);

    // Adding a context copies it with its properties.
    PCCERT_CONTEXT leaf = CREATE(k_rsa_leaf_der);
    SetKeyProv(leaf, L"copied", AT_SIGNATURE);
    PCCERT_CONTEXT inStore = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(store, leaf, CERT_STORE_ADD_NEW, &inStore));
    EXPECT_NE(inStore, leaf);
    std::vector<BYTE> block = KeyProvBlock(inStore);
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(std::wstring(reinterpret_cast<CRYPT_KEY_PROV_INFO*>(block.data())->pwszContainerName),
              L"copied");
    CertFreeCertificateContext(inStore);
    CertFreeCertificateContext(leaf);
    CertFreeCertificateContext(first);
    CertCloseStore(store, 0);
}

TEST(MemoryStore, DeleteFreesTheContextAndKeepsTheWalkGoing) {
    SKIP_ON_WINE("Wine 8 hands the deleted certificate out again when the walk goes on from it");
    HCERTSTORE store = OpenMemory();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der,
                           CERT_STORE_ADD_NEW));
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(c, nullptr);
    DWORD deletedSize = c->cbCertEncoded;
    // The documented pattern: delete a duplicate, go on from the context held.
    EXPECT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
    c = CertEnumCertificatesInStore(store, c);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->cbCertEncoded, deletedSize) << "the walk goes on to the other certificate";
    CertFreeCertificateContext(c);
    ExpectStoreOrder(Subjects(store),
                     {deletedSize == sizeof fixtures::k_rsa_leaf_der ? kCa : kAlice});
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST(MemoryStore, InterleavedWalksAndChangesBehindAWalk) {
    HCERTSTORE store = OpenMemory();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der,
                           CERT_STORE_ADD_NEW));
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    ASSERT_TRUE(AddEncoded(store, fixtures::k_expired_der, sizeof fixtures::k_expired_der,
                           CERT_STORE_ADD_NEW));
    const std::vector<std::string> order = Subjects(store);
    ASSERT_EQ(order.size(), 3u);

    // Two walks of one handle, step by step in turn, each see the whole store in its order.
    PCCERT_CONTEXT a = nullptr, b = nullptr;
    for (size_t i = 0; i < order.size(); ++i) {
        a = CertEnumCertificatesInStore(store, a);
        b = CertEnumCertificatesInStore(store, b);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(SubjectOf(a), order[i]);
        EXPECT_EQ(SubjectOf(b), order[i]);
    }
    EXPECT_EQ(CertEnumCertificatesInStore(store, a), nullptr);
    EXPECT_EQ(CertEnumCertificatesInStore(store, b), nullptr);

    // A certificate deleted behind a walk does not make it skip or repeat one.
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(first, nullptr);
    PCCERT_CONTEXT second =
        CertEnumCertificatesInStore(store, CertDuplicateCertificateContext(first));
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(CertDeleteCertificateFromStore(first));
    PCCERT_CONTEXT third = CertEnumCertificatesInStore(store, second);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(SubjectOf(third), order[2]);
    EXPECT_EQ(CertEnumCertificatesInStore(store, third), nullptr);
    // No context is left behind (Wine 8 reports one pending after the deletion).
    EXPECT_TRUE(CertCloseStore(store, conformance::UnderWine() ? 0 : CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST(MemoryStore, CertificatesKeepPropertiesAndBytesWhileNoContextIsHeld) {
    // This holds the layer's own keeping of certificates that no context holds; Wine 8 lets
    // CERT_STORE_ADD_USE_EXISTING overwrite the stored properties and trips its own reference
    // count assertion in the delete walk.
    SKIP_ON_WINE("Wine 8 merges the new properties over the stored ones and asserts in the walk");
    HCERTSTORE store = OpenMemory();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(c, nullptr);
    SetKeyProv(c, L"kept", AT_SIGNATURE);
    EXPECT_EQ(CertEnumCertificatesInStore(store, c), nullptr);
    // Set on a context nobody holds any more, the property is still the certificate's; and
    // CERT_STORE_ADD_USE_EXISTING adds only what the stored certificate lacks.
    PCCERT_CONTEXT other = Create(fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der);
    ASSERT_NE(other, nullptr);
    SetKeyProv(other, L"other", AT_KEYEXCHANGE);
    EXPECT_TRUE(
        CertAddCertificateContextToStore(store, other, CERT_STORE_ADD_USE_EXISTING, nullptr));
    CertFreeCertificateContext(other);
    c = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(c, nullptr);
    std::vector<BYTE> block = KeyProvBlock(c);
    ASSERT_GE(block.size(), sizeof(CRYPT_KEY_PROV_INFO));
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    EXPECT_EQ(std::wstring(info->pwszContainerName), L"kept");
    EXPECT_EQ(CertEnumCertificatesInStore(store, c), nullptr);

    // Many copies added and most deleted again, so the store's kept bytes are rewritten: every
    // certificate left still has its own bytes.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der,
                               CERT_STORE_ADD_ALWAYS));
        ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                               CERT_STORE_ADD_ALWAYS));
    }
    for (c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
        if (c->cbCertEncoded == sizeof fixtures::k_rsa_leaf_der)
            CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c));
    ASSERT_TRUE(AddEncoded(store, fixtures::k_expired_der, sizeof fixtures::k_expired_der,
                           CERT_STORE_ADD_NEW));
    std::vector<std::string> expected(13, kCa);
    expected.push_back("CN=Expired");
    ExpectStoreOrder(Subjects(store), expected);
    for (c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        const bool ca = c->cbCertEncoded == sizeof fixtures::k_rsa_ca_der;
        const unsigned char* der = ca ? fixtures::k_rsa_ca_der : fixtures::k_expired_der;
        ASSERT_EQ(c->cbCertEncoded,
                  ca ? sizeof fixtures::k_rsa_ca_der : sizeof fixtures::k_expired_der);
        EXPECT_EQ(memcmp(c->pbCertEncoded, der, c->cbCertEncoded), 0);
    }
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST(SystemStore, KeepsCertificatesAndPropertiesAcrossOpens) {
    EmptySystemStore();
    HCERTSTORE store = OpenSystem(kStoreName);
    ASSERT_NE(store, nullptr) << std::hex << static_cast<unsigned>(GetLastError());
    PCCERT_CONTEXT leaf = nullptr;
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der,
                           CERT_STORE_ADD_NEW, &leaf));
    SetKeyProv(leaf, L"persisted", AT_KEYEXCHANGE);
    CertFreeCertificateContext(leaf);
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);  // Wine writes out on request
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));

    // Opened again by the call and flags the engine uses for "MY".
    store = CertOpenSystemStoreW(0, kStoreName);
    ASSERT_NE(store, nullptr);
    ExpectStoreOrder(Subjects(store), {kAlice, kCa});
    CRYPT_HASH_BLOB hash = {0, nullptr};
    BYTE sha1[20];
    PCCERT_CONTEXT probe = CREATE(k_rsa_leaf_der);
    DWORD hashSize = sizeof sha1;
    ASSERT_TRUE(CertGetCertificateContextProperty(probe, CERT_HASH_PROP_ID, sha1, &hashSize));
    CertFreeCertificateContext(probe);
    hash.cbData = hashSize;
    hash.pbData = sha1;
    PCCERT_CONTEXT c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH,
                                                  &hash, nullptr);
    ASSERT_NE(c, nullptr);
    std::vector<BYTE> block = KeyProvBlock(c);
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(std::wstring(reinterpret_cast<CRYPT_KEY_PROV_INFO*>(block.data())->pwszContainerName),
              L"persisted");
    EXPECT_TRUE(CertDeleteCertificateFromStore(c));
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));

    store = OpenSystem(kStoreName);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Subjects(store), (std::vector<std::string>{kCa}));
    CertCloseStore(store, 0);
    EmptySystemStore();
}

TEST(SystemStore, NamesMatchIgnoringCase) {
    EmptySystemStore();
    HCERTSTORE store = OpenSystem(kStoreName);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    CertCloseStore(store, 0);
    store = OpenSystem(L"QUILLTEST_STORE_CONTEXT");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Subjects(store).size(), 1u);
    CertCloseStore(store, 0);
    EmptySystemStore();
}

#ifndef _WIN32
// The layer's lookup by serial number: the first certificate in store order with that serial,
// then the next one after it, in a memory store and in a system store alike.
TEST(StoreFind, BySerialNumberInStoreOrder) {
    // A twin of the leaf: the same serial number, another encoding (one signature bit changed).
    std::vector<unsigned char> twin(fixtures::k_rsa_leaf_der,
                                    fixtures::k_rsa_leaf_der + sizeof fixtures::k_rsa_leaf_der);
    twin.back() ^= 1;
    EmptySystemStore();
    for (HCERTSTORE store : {OpenMemory(), OpenSystem(kStoreName)}) {
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                               CERT_STORE_ADD_NEW));
        ASSERT_TRUE(AddEncoded(store, fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der,
                               CERT_STORE_ADD_NEW));
        ASSERT_TRUE(AddEncoded(store, twin.data(), twin.size(), CERT_STORE_ADD_NEW));
        PCCERT_CONTEXT leaf = CREATE(k_rsa_leaf_der);
        ASSERT_NE(leaf, nullptr);
        CRYPT_INTEGER_BLOB serial = leaf->pCertInfo->SerialNumber;
        auto find = [&](PCCERT_CONTEXT prev) {
            return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                              CERT_FIND_QUILL_SERIAL_NUMBER, &serial, prev);
        };
        PCCERT_CONTEXT first = find(nullptr);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->cbCertEncoded, leaf->cbCertEncoded);
        EXPECT_EQ(memcmp(first->pbCertEncoded, fixtures::k_rsa_leaf_der, first->cbCertEncoded), 0);
        PCCERT_CONTEXT second = find(CertDuplicateCertificateContext(first));
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(memcmp(second->pbCertEncoded, twin.data(), twin.size()), 0);
        EXPECT_EQ(find(second), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        // Once the first is deleted the twin is the first.
        EXPECT_TRUE(CertDeleteCertificateFromStore(first));
        PCCERT_CONTEXT now = find(nullptr);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(memcmp(now->pbCertEncoded, twin.data(), twin.size()), 0);
        CertFreeCertificateContext(now);
        BYTE none[] = {0x01, 0x02, 0x03};
        serial = {sizeof none, none};
        EXPECT_EQ(find(nullptr), nullptr);
        CertFreeCertificateContext(leaf);
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    }
    EmptySystemStore();
}
#endif

}  // namespace

// Certificate contexts and stores: CERT_INFO as Windows fills it, reference counting, the
// enumeration's reference passing, add dispositions, deletion, properties with the size-query
// protocol, and system stores that keep certificates and properties across opens.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cert_fixtures.h"
#include "conformance.h"
#include "support/handles.h"
#include "support/last_error.h"

namespace {

// Under Wine every test program shares one prefix: this program's store names are its own.
const WCHAR kStoreName[] = L"QuillTest_store_context";

// Owners from tests/support: contexts freed and stores closed however a test ends.
using support::Cert;
using support::Store;

Cert Create(const unsigned char* der, size_t size) {
    return support::CertOf(der, size);
}
// Takes the bare fixture name because sizeof has to see the array itself; passed on as a pointer,
// the length would be lost.
#define CREATE(name) Create(fixtures::name, sizeof(fixtures::name))

// The subjects of k_rsa_leaf_der and k_rsa_ca_der as SubjectOf prints them, with the name's parts
// in the order the text conversion gives them. The store tests compare against these strings, so a
// change to the fixtures' names has to be made here too.
const char kAlice[] = "C=CN, O=Quill Bank, OU=Retail, CN=Alice";
const char kCa[] = "C=CN, O=Quill Bank, CN=Quill Test CA";

// Opens the named store and makes it when it does not exist, since no open-existing flag is
// passed. The 0x10000 in the flags is the current-user location.
Store OpenSystem(const WCHAR* name) {
    return Store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, 0x10001, name));
}

// Each call gives a new, empty store with nothing behind it on disk, so the memory-store tests
// need no cleaning up.
Store OpenMemory() {
    return Store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
}

// With out left null no context comes back. With out given, the caller owns one reference, which
// must be freed before a close with CERT_CLOSE_STORE_CHECK_FLAG, or that close reports it as
// pending.
BOOL AddEncoded(HCERTSTORE store, const unsigned char* der, size_t size, DWORD disposition,
                PCCERT_CONTEXT* out = nullptr) {
    return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(size),
                                            disposition, out);
}

// The text is copied into the returned string before the local buffer goes. A name longer than 255
// characters would be cut short by the buffer; the fixtures' names are far below that.
std::string SubjectOf(PCCERT_CONTEXT c) {
    char text[256];
    CertNameToStrA(X509_ASN_ENCODING, &c->pCertInfo->Subject, CERT_X500_NAME_STR, text,
                   sizeof text);
    return text;
}

// Walks the store from start to end, so the result serves both as the order of the certificates
// and, through size(), as their count. A null return ends the walk, and an empty store gives an
// empty vector.
std::vector<std::string> Subjects(HCERTSTORE store) {
    std::vector<std::string> out;
    PCCERT_CONTEXT c = nullptr;
    // The enumeration frees the context passed in and returns the next one with a reference. Run
    // to the end it leaves nothing to free; a break out of this loop would leave c for the caller
    // to free.
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
        out.push_back(SubjectOf(c));
    return out;
}

// Attaches the property without needing a real key: the container names used in these tests are
// plain labels that the tests read back. It returns void because ASSERT_TRUE returns from the
// function it stands in, so a failure here ends this helper and not the test that called it.
void SetKeyProv(PCCERT_CONTEXT cert, const WCHAR* container, DWORD keySpec) {
    // Zeroed first, so the provider parameters and flags that are not set below go in as none.
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<LPWSTR>(container);
    info.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = keySpec;
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        << std::hex << static_cast<unsigned>(GetLastError());
}

// Reads the property with a size query and then a fetch, and gives an empty vector when the
// property is not there, which the tests use as their check for absence. The string pointers in
// the block point into this vector's own buffer: they stay good when the vector is moved, but
// those of a copy still point into the original.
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
    // Both lists are taken by value, so sorting them here leaves the caller's vectors alone.
    // Sorting keeps duplicates, so the number of equal subjects is still compared under Wine.
    if (conformance::UnderWine()) {
        std::sort(actual.begin(), actual.end());
        std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(actual, expected);
}

// Removes this program's system store, whatever an earlier run left in it.
void EmptySystemStore() {
    Store store = OpenSystem(kStoreName);
    // A store that cannot be opened is passed over in silence; a test that needs it then fails at
    // its own open.
    if (!store)
        return;
    // The certificates are collected first and deleted after the walk has ended, so the walk does
    // not have to go on from a deleted certificate. They are held as duplicates because the next
    // enumeration call frees the context it is given.
    std::vector<PCCERT_CONTEXT> all;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store.get(), c)) != nullptr)
        all.push_back(CertDuplicateCertificateContext(c));
    // Deleting frees the context passed in, also when it fails, so the duplicates need no freeing
    // of their own.
    for (PCCERT_CONTEXT x : all)
        CertDeleteCertificateFromStore(x);
    // Wine writes a store out on request, so the deletions are committed before the handle closes.
    // The result is not looked at.
    CertControlStore(store.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
}

// Checks the decoded fields of two fixtures against fixed values: the leaf, which has no
// extensions, and the CA that issued it, which has some.
TEST(CertContext, FillsCertInfoAsWindowsDoes) {
    Cert leaf = CREATE(k_rsa_leaf_der);
    ASSERT_TRUE(leaf) << std::hex << static_cast<unsigned>(GetLastError());
    const CERT_INFO* info = leaf->pCertInfo;
    EXPECT_EQ(leaf->dwCertEncodingType, static_cast<DWORD>(X509_ASN_ENCODING));
    EXPECT_EQ(leaf->cbCertEncoded, sizeof(fixtures::k_rsa_leaf_der));
    EXPECT_EQ(info->dwVersion, static_cast<DWORD>(CERT_V1));  // made without extensions
    // Serial 0x8001fe: least significant byte first, the sign byte of the DER INTEGER kept.
    const BYTE serial[] = {0xfe, 0x01, 0x80, 0x00};
    // The sizes must agree before the memcmp below, which would otherwise read past the shorter
    // buffer. The DER content is 00 80 01 fe: the leading 00 keeps the number positive, and
    // reversed it becomes the last of four bytes.
    ASSERT_EQ(info->SerialNumber.cbData, sizeof serial);
    EXPECT_EQ(memcmp(info->SerialNumber.pbData, serial, sizeof serial), 0);
    // The OID of SHA-256 with RSA encryption, the algorithm of the signature. The next one, ending
    // in 1.1.1, is plain RSA encryption, the algorithm of the key.
    EXPECT_STREQ(info->SignatureAlgorithm.pszObjId, "1.2.840.113549.1.1.11");
    EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1");
    EXPECT_EQ(info->SubjectPublicKeyInfo.PublicKey.cUnusedBits, 0u);
    // The count adds up as 4 bytes of SEQUENCE header, 4 + 257 for the modulus (256 bytes and a
    // leading zero) and 2 + 3 for a three-byte exponent: 4 + 261 + 5 = 270.
    EXPECT_EQ(info->SubjectPublicKeyInfo.PublicKey.cbData, 270u);  // RSAPublicKey of 2048 bits

    // The issuer blob of the leaf is the subject blob of its CA, byte for byte.
    Cert ca = CREATE(k_rsa_ca_der);
    ASSERT_TRUE(ca);
    // Stops the test on different lengths, since the memcmp takes its length from the issuer blob
    // and reads that many bytes of the subject blob.
    ASSERT_EQ(info->Issuer.cbData, ca->pCertInfo->Subject.cbData);
    EXPECT_EQ(memcmp(info->Issuer.pbData, ca->pCertInfo->Subject.pbData, info->Issuer.cbData), 0);
    EXPECT_EQ(ca->pCertInfo->dwVersion, static_cast<DWORD>(CERT_V3));
    EXPECT_GT(ca->pCertInfo->cExtension, 0u);  // the CA's basic constraints and key ids
    EXPECT_STREQ(ca->pCertInfo->rgExtension[0].pszObjId, "2.5.29.14");
}

TEST(CertContext, ValidityIsFiletime) {
    Cert expired = CREATE(k_expired_der);
    ASSERT_TRUE(expired);
    // 2001-01-01T00:00:00Z and 2002-01-01T00:00:00Z in 100 ns ticks since 1601.
    auto ticks = [](const FILETIME& ft) {
        // The high half is widened to 64 bits before the shift; shifting a 32-bit DWORD by 32
        // would be undefined.
        return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    };
    // The 400 years from 1601 to 2001 have 146097 days, which at 86400 seconds are 12622780800
    // seconds, times ten million ticks. The second value adds the 365 days of 2001, which is
    // 315360000000000 ticks.
    EXPECT_EQ(ticks(expired->pCertInfo->NotBefore), 126227808000000000ULL);
    EXPECT_EQ(ticks(expired->pCertInfo->NotAfter), 126543168000000000ULL);
}

// Tries an empty input, cut inputs and a wrong outer tag. Each must give a null context and not a
// partly filled one.
TEST(CertContext, RefusesWhatIsNoCertificate) {
    std::vector<BYTE> der(fixtures::k_rsa_leaf_der,
                          fixtures::k_rsa_leaf_der + sizeof(fixtures::k_rsa_leaf_der));
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), 0), nullptr);
    // The cuts leave the bare tag, a piece of the headers, half the certificate, and all but its
    // last byte. In the last case only the comparison of the outer length with the bytes given can
    // tell that something is missing.
    for (size_t cut : {size_t{1}, size_t{10}, der.size() / 2, der.size() - 1})
        EXPECT_EQ(
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(cut)),
            nullptr)
            << "cut at " << cut;
    // Length and contents stay as they were, so the tag is the one thing wrong with this input.
    der[0] = 0x31;  // a SET, not a SEQUENCE
    EXPECT_EQ(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())),
        nullptr);
}

// A duplicate is the same pointer with one more reference, so two frees are needed and the context
// must live through the first.
TEST(CertContext, DuplicateSharesTheContext) {
    Cert a = CREATE(k_rsa_ca_der);
    ASSERT_TRUE(a);
    Cert b(CertDuplicateCertificateContext(a.get()));
    EXPECT_EQ(a.get(), b.get());
    // release() hands the reference over to the call, so the owner's destructor does not free it a
    // second time.
    EXPECT_TRUE(CertFreeCertificateContext(a.release()));
    EXPECT_EQ(b->cbCertEncoded, sizeof(fixtures::k_rsa_ca_der));  // still alive
    EXPECT_TRUE(CertFreeCertificateContext(b.release()));
    // Freeing null succeeds, so callers need no check before they free.
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

TEST(CertContext, ComparesByIssuerAndSerialAndByKey) {
    // Leaf and again are made by separate calls from the same bytes, so an equal result must come
    // from their contents and not from a shared pointer.
    Cert leaf = CREATE(k_rsa_leaf_der), again = CREATE(k_rsa_leaf_der), ca = CREATE(k_rsa_ca_der);
    ASSERT_TRUE(leaf && again && ca);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, leaf->pCertInfo, again->pCertInfo));
    EXPECT_FALSE(CertCompareCertificate(X509_ASN_ENCODING, leaf->pCertInfo, ca->pCertInfo));
    EXPECT_TRUE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &leaf->pCertInfo->SubjectPublicKeyInfo,
                                         &again->pCertInfo->SubjectPublicKeyInfo));
    EXPECT_FALSE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &leaf->pCertInfo->SubjectPublicKeyInfo,
                                          &ca->pCertInfo->SubjectPublicKeyInfo));
    // The key decides: another algorithm OID, other parameters or an unused-bits count named
    // with the same key bits compare equal; other bits do not.
    CERT_PUBLIC_KEY_INFO renamed = leaf->pCertInfo->SubjectPublicKeyInfo;
    // pszObjId is a pointer to writable characters, so the literal is copied into an array.
    // Changing renamed, a copy of the structure, leaves the leaf's own pointers as they were.
    char sha1Rsa[] = szOID_RSA_SHA1RSA;
    renamed.Algorithm.pszObjId = sha1Rsa;
    renamed.Algorithm.Parameters = {0, nullptr};
    renamed.PublicKey.cUnusedBits = 3;
    EXPECT_TRUE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &leaf->pCertInfo->SubjectPublicKeyInfo,
                                         &renamed));
    // renamed still shares its key bytes with the leaf's context. They are copied before the
    // change; flipping the bit in place would change both sides of the comparison alike.
    std::vector<BYTE> bits(renamed.PublicKey.pbData,
                           renamed.PublicKey.pbData + renamed.PublicKey.cbData);
    // The flipped bit is the lowest of the last byte, and cUnusedBits is still 3, so it lies among
    // the bits that count would mark as unused. The keys must still compare unequal: the count
    // does not mask any bits.
    bits.back() ^= 1;
    renamed.PublicKey.pbData = bits.data();
    EXPECT_FALSE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &leaf->pCertInfo->SubjectPublicKeyInfo,
                                          &renamed));
}

// Follows one property from absent to set to removed on a context made from bytes.
TEST(CertProperties, KeyProvInfoComesBackInOneBlock) {
    Cert cert = CREATE(k_rsa_leaf_der);
    ASSERT_TRUE(cert);
    DWORD size = 0;
    // Without the property even the size query fails, so a caller can tell absence from a size of
    // zero.
    EXPECT_FALSE(
        CertGetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));

    SetKeyProv(cert.get(), L"quill-container", AT_SIGNATURE);
    ASSERT_TRUE(
        CertGetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    // The block is more than the structure: the container and provider names are stored after it,
    // so a buffer of just sizeof would be too small.
    ASSERT_GT(size, sizeof(CRYPT_KEY_PROV_INFO));
    std::vector<BYTE> small(size - 1);
    DWORD smallSize = size - 1;
    // One byte less than needed is the smallest shortage there can be. The call must fail, yet
    // write the full size back to smallSize so that the caller can try again.
    EXPECT_FALSE(CertGetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID,
                                                   small.data(), &smallSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(smallSize, size);

    std::vector<BYTE> block = KeyProvBlock(cert.get());
    ASSERT_EQ(block.size(), size);
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    // The strings live inside the block itself.
    const BYTE* end = block.data() + block.size();
    // The structure sits at the start of the block, so a string inside it begins past data() and
    // before the end. A pointer to memory elsewhere would fail one of the two bounds.
    EXPECT_TRUE(reinterpret_cast<const BYTE*>(info->pwszContainerName) > block.data() &&
                reinterpret_cast<const BYTE*>(info->pwszContainerName) < end);
    EXPECT_EQ(std::wstring(info->pwszContainerName), L"quill-container");
    EXPECT_EQ(std::wstring(info->pwszProvName), MS_ENHANCED_PROV_W);
    EXPECT_EQ(info->dwProvType, static_cast<DWORD>(PROV_RSA_FULL));
    EXPECT_EQ(info->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));

    // Setting no value removes the property.
    EXPECT_TRUE(
        CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    // KeyProvBlock gives an empty vector because its size query fails again, as it did before the
    // property was set.
    EXPECT_TRUE(KeyProvBlock(cert.get()).empty());
}

// No test code sets this property: the call must answer it for a fresh context. The expected value
// is computed apart from it, by a provider's hash object.
TEST(CertProperties, HashIsSha1OfTheEncoding) {
    Cert cert = CREATE(k_rsa_ca_der);
    ASSERT_TRUE(cert);
    BYTE hash[20];
    DWORD size = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert.get(), CERT_HASH_PROP_ID, hash, &size));
    EXPECT_EQ(size, 20u);
    support::Prov prov;
    ASSERT_TRUE(
        CryptAcquireContextW(prov.out(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    // Declared after prov and so destroyed before it, because a hash handle is no longer valid
    // once its provider context is released.
    support::Hash h;
    ASSERT_TRUE(CryptCreateHash(prov.get(), CALG_SHA1, 0, 0, h.out()));
    // The hash runs over the whole encoding, signature included, and not just over the part that
    // is signed.
    ASSERT_TRUE(CryptHashData(h.get(), cert->pbCertEncoded, cert->cbCertEncoded, 0));
    BYTE expected[20];
    DWORD expectedSize = sizeof expected;
    ASSERT_TRUE(CryptGetHashParam(h.get(), HP_HASHVAL, expected, &expectedSize, 0));
    EXPECT_EQ(memcmp(hash, expected, 20), 0);
}

TEST(MemoryStore, EnumeratesInInsertionOrderAndPassesTheReferenceOn) {
    Store store = OpenMemory();
    ASSERT_TRUE(store);
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der,
                           CERT_STORE_ADD_NEW));
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_expired_der, sizeof fixtures::k_expired_der,
                           CERT_STORE_ADD_NEW));
    ExpectStoreOrder(Subjects(store.get()), {kAlice, kCa, "CN=Expired"});
    // A full enumeration leaves no context behind: closing with the check flag succeeds.
    EXPECT_TRUE(CertCloseStore(store.release(), CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST(MemoryStore, CheckedCloseReportsLiveContextsButCloses) {
    Store store = OpenMemory();
    ASSERT_TRUE(store);
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    // The first step of a walk, held instead of passed on, is a live reference to a certificate of
    // the store.
    Cert held(CertEnumCertificatesInStore(store.get(), nullptr));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->hCertStore, store.get());
    // The handle is given up by release() since the close takes effect although it returns FALSE;
    // closing it again from the owner would be one close too many.
    EXPECT_FALSE(CertCloseStore(store.release(), CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
    // The context outlives the store's handle.
    EXPECT_EQ(held->cbCertEncoded, sizeof(fixtures::k_rsa_ca_der));
    EXPECT_TRUE(CertFreeCertificateContext(held.release()));
}

TEST(MemoryStore, CheckedCloseReportsAnOpenDuplicateButCloses) {
    Store store = OpenMemory();
    ASSERT_TRUE(store);
    // Duplicating returns the same handle value with its count raised, so there are two closes to
    // make for one pointer. The owner makes the first, and the raw variable stands for the second.
    HCERTSTORE duplicate = CertDuplicateStore(store.get());
    ASSERT_EQ(duplicate, store.get());
    EXPECT_FALSE(CertCloseStore(store.release(), CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
    // The duplicate is the last handle now: it still works, and its close is complete.
    EXPECT_TRUE(AddEncoded(duplicate, fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    EXPECT_TRUE(CertCloseStore(duplicate, CERT_CLOSE_STORE_CHECK_FLAG));
}

// A context made from bytes is the one certificate of a store of its own, which it keeps open.
TEST(CertContext, CreatedContextHasAStoreOfItsOwn) {
    Cert cert = CREATE(k_rsa_leaf_der);
    ASSERT_TRUE(cert);
    // Borrowed from the context and not closed here: it is good as long as cert lives or a
    // duplicate of the store is open.
    HCERTSTORE own = cert->hCertStore;
    ASSERT_NE(own, nullptr);
    SKIP_ON_WINE("Wine's created contexts point at an empty store of their own");
    Cert walked(CertEnumCertificatesInStore(own, nullptr));
    ASSERT_TRUE(walked);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, walked->pCertInfo, cert->pCertInfo));
    // The enumeration frees what it is given, so it gets a duplicate and walked keeps its own
    // reference. The null result shows that there is no second certificate.
    EXPECT_EQ(CertEnumCertificatesInStore(own, CertDuplicateCertificateContext(walked.get())),
              nullptr);
    walked.reset();
    // A property set through the context is its store's certificate's.
    SetKeyProv(cert.get(), L"own-store", AT_KEYEXCHANGE);
    // Fetched again by a new walk, so the property is read from what the store holds and not
    // through the context it was set on.
    walked.reset(CertEnumCertificatesInStore(own, nullptr));
    ASSERT_TRUE(walked);
    EXPECT_FALSE(KeyProvBlock(walked.get()).empty());
    walked.reset();
    // The store takes more certificates, and a duplicate of it outlives the context.
    Store dup(CertDuplicateStore(own));
    // From here dup holds a reference of its own. It is what makes the store usable after
    // cert.reset() below, when own alone would no longer be enough.
    ASSERT_TRUE(dup);
    EXPECT_TRUE(AddEncoded(dup.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    cert.reset();
    // Two are the leaf the store was made with and the CA added through the duplicate.
    EXPECT_EQ(Subjects(dup.get()).size(), 2u);
}

// Each find type over one store: how many certificates it finds, walking on from each find.
TEST(StoreFind, ByNamesTextsAndIssuer) {
    // The four certificates are chosen to overlap: the two CAs share one subject name, and all
    // four name it as their issuer. This is why a search by that name finds 2 as subject and 4 as
    // issuer.
    Store store = OpenMemory();
    ASSERT_TRUE(store);
    for (auto [der, size] : {std::pair{fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der},
                             {fixtures::k_other_ca_der, sizeof fixtures::k_other_ca_der},
                             {fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der},
                             {fixtures::k_expired_der, sizeof fixtures::k_expired_der}})
        ASSERT_TRUE(AddEncoded(store.get(), der, size, CERT_STORE_ADD_NEW));
    // Made outside the store, so a search that finds their like must compare contents and not
    // context pointers.
    Cert leaf = CREATE(k_rsa_leaf_der), ca1 = CREATE(k_rsa_ca_der);
    ASSERT_TRUE(leaf && ca1);
    // Both blobs point into the leaf's context, so leaf has to stay alive while the cases run.
    CERT_NAME_BLOB alice = leaf->pCertInfo->Subject, ca = leaf->pCertInfo->Issuer;
    // What para points to depends on type: a name blob, a narrow or a wide text, or a certificate
    // context. A row that pairs them wrongly still compiles, as para is a void pointer.
    struct Case {
        const char* what;
        DWORD type;
        const void* para;
        size_t found;
        bool wineDiffers = false;  // Wine 8 compares the subject for the issuer types
    };
    // The text searches ignore case and match anywhere in the name's values joined by commas. The
    // leaf's name reads as "CN, Quill Bank, Retail, Alice" in that form, so "Retail, Alice" is
    // found across two values and "etai" inside one.
    const Case cases[] = {
        {"subject name of the leaf", CERT_FIND_SUBJECT_NAME, &alice, 1},
        {"subject name of the CAs", CERT_FIND_SUBJECT_NAME, &ca, 2},
        {"issued by the CAs' name (all: the CAs sign themselves)", CERT_FIND_ISSUER_NAME, &ca, 4,
         true},
        {"issued by the leaf's name", CERT_FIND_ISSUER_NAME, &alice, 0, true},
        {"subject text, another case", CERT_FIND_SUBJECT_STR_A, "quill TEST", 2},
        {"subject text, wide", CERT_FIND_SUBJECT_STR_W, L"ALICE", 1},
        {"subject text, a part of a value", CERT_FIND_SUBJECT_STR_W, L"etai", 1},
        {"subject text across values (simple names: ', ' between)", CERT_FIND_SUBJECT_STR_A,
         "Retail, Alice", 1},
        {"subject text that no name has", CERT_FIND_SUBJECT_STR_A, "Bob", 0},
        {"issuer text", CERT_FIND_ISSUER_STR_W, L"quill test ca", 4, true},
        {"issuer text, narrow", CERT_FIND_ISSUER_STR_A, "Alice", 0, true},
        {"subject text, narrow", CERT_FIND_SUBJECT_STR_A, "EXPIRED", 1},
        {"empty text: every certificate", CERT_FIND_SUBJECT_STR_A, "", 4},
        // The leaf names no authority key: the name decides. The CA names its own key, which
        // its namesake does not have.
        {"issuer of the leaf: both CAs of that name", CERT_FIND_ISSUER_OF, leaf.get(), 2},
        {"issuer of a CA: itself, not its namesake", CERT_FIND_ISSUER_OF, ca1.get(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.wineDiffers && conformance::UnderWine()) {
            std::printf("[ SKIPPED  ] %s: Wine 8 matches the subject for the issuer types\n",
                        c.what);
            continue;
        }
        size_t found = 0;
        PCCERT_CONTEXT at = nullptr;
        // Like the enumeration, the find frees the context it goes on from, so counting to the end
        // leaves none behind.
        while ((at = CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, c.type, c.para,
                                                at)) != nullptr)
            ++found;
        // The end of a walk is reported in the same way as a search without a hit, so this holds
        // for the rows that found certificates too.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        EXPECT_EQ(found, c.found);
    }
}

// A memory store holding the CA certificate with a key-provider property (container "kept").
void OpenWithKeptCa(Store* store) {
    *store = OpenMemory();
    // The assertions need a void function, so the store goes out through a parameter and the
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE, which stops them when the setup failed.
    ASSERT_TRUE(*store);
    Cert first;
    ASSERT_TRUE(AddEncoded(store->get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW, first.out()));
    // The context is freed on return. What the tests see later is the property kept with the
    // store's certificate.
    SetKeyProv(first.get(), L"kept", AT_KEYEXCHANGE);
}

// The steps build on each other: each adds the same CA again with another disposition, and the
// count and the property show what the one before left in the store.
TEST(MemoryStore, AddDispositions) {
    Store store;
    ASSERT_NO_FATAL_FAILURE(OpenWithKeptCa(&store));

    EXPECT_FALSE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                            CERT_STORE_ADD_NEW));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_EXISTS));

    Cert existing;
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_USE_EXISTING, existing.out()));
    EXPECT_FALSE(KeyProvBlock(existing.get()).empty()) << "the existing copy keeps its property";
    existing.reset();
    EXPECT_EQ(Subjects(store.get()).size(), 1u);

    Cert replaced;
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_REPLACE_EXISTING, replaced.out()));
    // The encoded bytes carry no properties, so the replaced certificate loses the container set
    // by OpenWithKeptCa. CERT_STORE_ADD_USE_EXISTING just above kept it.
    EXPECT_TRUE(KeyProvBlock(replaced.get()).empty()) << "the replacement brings no property";
    replaced.reset();
    EXPECT_EQ(Subjects(store.get()).size(), 1u);

    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_ALWAYS));
    // In a memory store CERT_STORE_ADD_ALWAYS gives a second copy of the same bytes, where
    // CERT_STORE_ADD_NEW was refused. A system store of this layer keeps a single row in that
    // case.
    EXPECT_EQ(Subjects(store.get()).size(), 2u);

    // Adding a context copies it with its properties.
    Cert leaf = CREATE(k_rsa_leaf_der);
    SetKeyProv(leaf.get(), L"copied", AT_SIGNATURE);
    Cert inStore;
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), leaf.get(), CERT_STORE_ADD_NEW,
                                                 inStore.out()));
    // The store makes a context of its own, so freeing or changing leaf afterwards is no concern
    // of the stored copy.
    EXPECT_NE(inStore.get(), leaf.get());
    std::vector<BYTE> block = KeyProvBlock(inStore.get());
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(std::wstring(reinterpret_cast<CRYPT_KEY_PROV_INFO*>(block.data())->pwszContainerName),
              L"copied");
}

TEST(MemoryStore, DispositionsPastTheKnownOnes) {
    Store store;
    ASSERT_NO_FATAL_FAILURE(OpenWithKeptCa(&store));

    // The last disposition this layer knows replaces the copy and keeps its properties.
    Cert inherited;
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, inherited.out()));
    // The difference from CERT_STORE_ADD_REPLACE_EXISTING in AddDispositions, where the same add
    // came back without the property.
    EXPECT_FALSE(KeyProvBlock(inherited.get()).empty()) << "the replacement inherits the property";
    inherited.reset();

    // Numbers that name no disposition add nothing.
    for (DWORD disposition : {DWORD{0}, DWORD{8}, DWORD{0xFFFFFFFF}}) {
        // The values are the one below the first disposition, the one past the last, and the
        // largest DWORD. The leaf is not in the store, so the refusal cannot come from a
        // certificate that already exists.
        EXPECT_EQ(support::FailureOf(AddEncoded(store.get(), fixtures::k_rsa_leaf_der,
                                                sizeof fixtures::k_rsa_leaf_der, disposition)),
                  static_cast<DWORD>(E_INVALIDARG))
            << disposition;
    }
    // CERT_STORE_ADD_NEWER compares NotBefore on Windows, so the same certificate again is not
    // newer (CRYPT_E_EXISTS); this layer refuses both NEWER dispositions, a new certificate too.
    for (DWORD disposition :
         {DWORD{CERT_STORE_ADD_NEWER}, DWORD{CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES}}) {
        EXPECT_EQ(support::FailureOf(AddEncoded(store.get(), fixtures::k_rsa_ca_der,
                                                sizeof fixtures::k_rsa_ca_der, disposition)),
                  conformance::UnderWine() ? static_cast<DWORD>(CRYPT_E_EXISTS)
                                           : static_cast<DWORD>(E_INVALIDARG))
            << disposition;
        // Wine is left out for a certificate the store does not hold: with no older copy to
        // compare it with, an add there would upset the count of one below.
        if (!conformance::UnderWine()) {
            EXPECT_EQ(support::FailureOf(AddEncoded(store.get(), fixtures::k_rsa_leaf_der,
                                                    sizeof fixtures::k_rsa_leaf_der, disposition)),
                      static_cast<DWORD>(E_INVALIDARG));
        }
    }
    // Still the CA alone, so none of the refused adds left a certificate behind while reporting
    // failure.
    EXPECT_EQ(Subjects(store.get()).size(), 1u);
}

TEST(MemoryStore, DeleteFreesTheContextAndKeepsTheWalkGoing) {
    SKIP_ON_WINE("Wine 8 hands the deleted certificate out again when the walk goes on from it");
    Store store = OpenMemory();
    ASSERT_TRUE(store);
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der,
                           CERT_STORE_ADD_NEW));
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.get(), nullptr);
    ASSERT_NE(c, nullptr);
    // Noted before the deletion to tell the two certificates apart later. This works because the
    // two fixtures have encodings of different lengths.
    DWORD deletedSize = c->cbCertEncoded;
    // The documented pattern: delete a duplicate, go on from the context held.
    EXPECT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
    // c is still a valid place in the walk after its certificate has left the store. This call
    // frees it and returns the next one.
    c = CertEnumCertificatesInStore(store.get(), c);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->cbCertEncoded, deletedSize) << "the walk goes on to the other certificate";
    // The walk stops before its end, so the context in hand has to be freed here or the checked
    // close at the end would report it.
    CertFreeCertificateContext(c);
    // The survivor is worked out from which one was deleted, so the check does not depend on the
    // store's order.
    ExpectStoreOrder(Subjects(store.get()),
                     {deletedSize == sizeof fixtures::k_rsa_leaf_der ? kCa : kAlice});
    EXPECT_TRUE(CertCloseStore(store.release(), CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST(MemoryStore, InterleavedWalksAndChangesBehindAWalk) {
    Store store = OpenMemory();
    ASSERT_TRUE(store);
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der,
                           CERT_STORE_ADD_NEW));
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_expired_der, sizeof fixtures::k_expired_der,
                           CERT_STORE_ADD_NEW));
    // The order is taken from the store and not written down, so the checks below hold under Wine
    // as well, where it is not the order of adding.
    const std::vector<std::string> order = Subjects(store.get());
    ASSERT_EQ(order.size(), 3u);

    // Two walks of one handle, step by step in turn, each see the whole store in its order.
    PCCERT_CONTEXT a = nullptr, b = nullptr;
    // A walk's place is the context passed in and not something kept in the handle; with a single
    // cursor per handle, b would be given the certificate after a's.
    for (size_t i = 0; i < order.size(); ++i) {
        a = CertEnumCertificatesInStore(store.get(), a);
        b = CertEnumCertificatesInStore(store.get(), b);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(SubjectOf(a), order[i]);
        EXPECT_EQ(SubjectOf(b), order[i]);
    }
    // Going on from the last certificate returns null and frees it, so both walks end with nothing
    // held.
    EXPECT_EQ(CertEnumCertificatesInStore(store.get(), a), nullptr);
    EXPECT_EQ(CertEnumCertificatesInStore(store.get(), b), nullptr);

    // A certificate deleted behind a walk does not make it skip or repeat one.
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(store.get(), nullptr);
    ASSERT_NE(first, nullptr);
    // Goes on from a duplicate, because first is still needed for the deletion below, which frees
    // it.
    PCCERT_CONTEXT second =
        CertEnumCertificatesInStore(store.get(), CertDuplicateCertificateContext(first));
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(CertDeleteCertificateFromStore(first));
    PCCERT_CONTEXT third = CertEnumCertificatesInStore(store.get(), second);
    ASSERT_NE(third, nullptr);
    // Of three certificates the first is gone while the walk stands on the second. A walk that
    // counted positions would now look for a third place in a list of two and end early; it must
    // still reach order[2].
    EXPECT_EQ(SubjectOf(third), order[2]);
    EXPECT_EQ(CertEnumCertificatesInStore(store.get(), third), nullptr);
    // No context is left behind (Wine 8 reports one pending after the deletion).
    EXPECT_TRUE(CertCloseStore(store.release(),
                               conformance::UnderWine() ? 0 : CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST(MemoryStore, CertificatesKeepPropertiesAndBytesWhileNoContextIsHeld) {
    // This holds the layer's own keeping of certificates that no context holds; Wine 8 lets
    // CERT_STORE_ADD_USE_EXISTING overwrite the stored properties and trips its own reference
    // count assertion in the delete walk.
    SKIP_ON_WINE("Wine 8 merges the new properties over the stored ones and asserts in the walk");
    Store store = OpenMemory();
    ASSERT_TRUE(store);
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.get(), nullptr);
    ASSERT_NE(c, nullptr);
    SetKeyProv(c, L"kept", AT_SIGNATURE);
    // With one certificate in the store this ends the walk and frees c, so from here no context
    // holds the certificate or its property.
    EXPECT_EQ(CertEnumCertificatesInStore(store.get(), c), nullptr);
    // Set on a context nobody holds any more, the property is still the certificate's; and
    // CERT_STORE_ADD_USE_EXISTING adds only what the stored certificate lacks.
    Cert other = CREATE(k_rsa_ca_der);
    ASSERT_TRUE(other);
    SetKeyProv(other.get(), L"other", AT_KEYEXCHANGE);
    // Both certificates have the key-provider property, so nothing is lacking and the stored
    // "kept" must win over "other".
    EXPECT_TRUE(CertAddCertificateContextToStore(store.get(), other.get(),
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr));
    other.reset();
    c = CertEnumCertificatesInStore(store.get(), nullptr);
    ASSERT_NE(c, nullptr);
    std::vector<BYTE> block = KeyProvBlock(c);
    // Checked before the cast, since a missing property comes back as an empty vector.
    ASSERT_GE(block.size(), sizeof(CRYPT_KEY_PROV_INFO));
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    EXPECT_EQ(std::wstring(info->pwszContainerName), L"kept");
    EXPECT_EQ(CertEnumCertificatesInStore(store.get(), c), nullptr);

    // Many copies added and most deleted again, so the store's kept bytes are rewritten: every
    // certificate left still has its own bytes.
    for (int i = 0; i < 12; ++i) {
        // Twelve rounds add 12 leaves and 12 CAs to the one CA already there: 25 certificates, of
        // which the loop below deletes the 12 leaves.
        ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_leaf_der,
                               sizeof fixtures::k_rsa_leaf_der, CERT_STORE_ADD_ALWAYS));
        ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                               CERT_STORE_ADD_ALWAYS));
    }
    // The leaves are known by their encoded length. A duplicate is deleted so that c stays valid
    // as the place to go on from.
    for (c = nullptr; (c = CertEnumCertificatesInStore(store.get(), c)) != nullptr;)
        if (c->cbCertEncoded == sizeof fixtures::k_rsa_leaf_der)
            CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c));
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_expired_der, sizeof fixtures::k_expired_der,
                           CERT_STORE_ADD_NEW));
    // The first CA and the twelve added copies make 13; the expired certificate, added last, comes
    // after them.
    std::vector<std::string> expected(13, kCa);
    expected.push_back("CN=Expired");
    ExpectStoreOrder(Subjects(store.get()), expected);
    for (c = nullptr; (c = CertEnumCertificatesInStore(store.get(), c)) != nullptr;) {
        const bool ca = c->cbCertEncoded == sizeof fixtures::k_rsa_ca_der;
        const unsigned char* der = ca ? fixtures::k_rsa_ca_der : fixtures::k_expired_der;
        // Fixes the length before the memcmp, so it cannot read past the end of the shorter
        // fixture.
        ASSERT_EQ(c->cbCertEncoded,
                  ca ? sizeof fixtures::k_rsa_ca_der : sizeof fixtures::k_expired_der);
        EXPECT_EQ(memcmp(c->pbCertEncoded, der, c->cbCertEncoded), 0);
    }
    EXPECT_TRUE(CertCloseStore(store.release(), CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST(SystemStore, KeepsCertificatesAndPropertiesAcrossOpens) {
    // Cleared before and after the test: an earlier run that broke off may have left certificates,
    // and the other tests of this store expect it empty.
    EmptySystemStore();
    Store store = OpenSystem(kStoreName);
    ASSERT_TRUE(store) << std::hex << static_cast<unsigned>(GetLastError());
    Cert leaf;
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der,
                           CERT_STORE_ADD_NEW, leaf.out()));
    // Set through the context of the stored certificate, not on a separate one, so the property
    // belongs to the store and must still be there after the next open.
    SetKeyProv(leaf.get(), L"persisted", AT_KEYEXCHANGE);
    leaf.reset();
    CertControlStore(store.get(), 0, CERT_STORE_CTRL_COMMIT,
                     nullptr);  // Wine writes out on request
    // Added after the commit, so the CA must be kept without a commit of its own.
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    EXPECT_TRUE(CertCloseStore(store.release(), CERT_CLOSE_STORE_CHECK_FLAG));

    // Opened again by the call and flags the engine uses for "MY".
    store.reset(CertOpenSystemStoreW(0, kStoreName));
    ASSERT_TRUE(store);
    ExpectStoreOrder(Subjects(store.get()), {kAlice, kCa});
    CRYPT_HASH_BLOB hash = {0, nullptr};
    BYTE sha1[20];
    // The hash is taken from a fresh context made from the fixture, so the search does not rely on
    // anything read from the store.
    Cert probe = CREATE(k_rsa_leaf_der);
    DWORD hashSize = sizeof sha1;
    ASSERT_TRUE(CertGetCertificateContextProperty(probe.get(), CERT_HASH_PROP_ID, sha1, &hashSize));
    probe.reset();
    hash.cbData = hashSize;
    // The blob only points at sha1, which has to live until the search is done.
    hash.pbData = sha1;
    PCCERT_CONTEXT c = CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0,
                                                  CERT_FIND_SHA1_HASH, &hash, nullptr);
    ASSERT_NE(c, nullptr);
    std::vector<BYTE> block = KeyProvBlock(c);
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(std::wstring(reinterpret_cast<CRYPT_KEY_PROV_INFO*>(block.data())->pwszContainerName),
              L"persisted");
    // Frees c as well, so the checked close below finds no context pending. The block was copied
    // out before.
    EXPECT_TRUE(CertDeleteCertificateFromStore(c));
    CertControlStore(store.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
    EXPECT_TRUE(CertCloseStore(store.release(), CERT_CLOSE_STORE_CHECK_FLAG));

    store = OpenSystem(kStoreName);
    ASSERT_TRUE(store);
    // A new open shows that the deletion was kept too, and that it took the leaf and left the CA.
    EXPECT_EQ(Subjects(store.get()), (std::vector<std::string>{kCa}));
    store.reset();
    EmptySystemStore();
}

TEST(SystemStore, OpenExistingFailsForAStoreNeverMade) {
    SKIP_ON_WINE(
        "Wine 8 opens, and so makes, a store never made under CERT_STORE_OPEN_EXISTING_FLAG");
    // A name apart from kStoreName: emptying a store is not enough here, as an empty store still
    // exists and would open.
    const WCHAR name[] = L"QuillTest_store_never_made";
    const DWORD location = 0x10000;  // CERT_SYSTEM_STORE_CURRENT_USER
    // An open with the delete flag returns no store handle, so there is nothing to close. It
    // clears what an earlier run may have left, and its result is ignored because the store may
    // not exist.
    CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_DELETE_FLAG, name);
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                            location | CERT_STORE_OPEN_EXISTING_FLAG, name),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Opened once without the flag, it exists, with or without certificates.
    Store made(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, name));
    ASSERT_TRUE(made);
    // Closed before the next open, so that one must find the store by what was kept and not
    // through a handle still open.
    made.reset();
    Store again(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                              location | CERT_STORE_OPEN_EXISTING_FLAG, name));
    EXPECT_TRUE(again) << std::hex << static_cast<unsigned>(GetLastError());
    again.reset();
    // The user's own stores always exist; a deleted store no longer does.
    Store my(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_OPEN_EXISTING_FLAG,
                           L"MY"));
    EXPECT_TRUE(my);
    // Both the step under test and the cleaning up: the open after it must fail as the very first
    // one did.
    CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_DELETE_FLAG, name);
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                            location | CERT_STORE_OPEN_EXISTING_FLAG, name),
              nullptr);
}

TEST(SystemStore, NamesMatchIgnoringCase) {
    EmptySystemStore();
    Store store = OpenSystem(kStoreName);
    ASSERT_TRUE(store);
    ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                           CERT_STORE_ADD_NEW));
    store.reset();
    // The same letters as kStoreName in capitals. Were case to count, this would make a new store
    // and the count below would be 0.
    store = OpenSystem(L"QUILLTEST_STORE_CONTEXT");
    ASSERT_TRUE(store);
    EXPECT_EQ(Subjects(store.get()).size(), 1u);
    store.reset();
    EmptySystemStore();
}

#ifndef _WIN32
// The layer's lookup by serial number: the first certificate in store order with that serial,
// then the next one after it, in a memory store and in a system store alike.
TEST(StoreFind, BySerialNumberInStoreOrder) {
    // A twin of the leaf: the same serial number, another encoding (one signature bit changed).
    std::vector<unsigned char> twin(fixtures::k_rsa_leaf_der,
                                    fixtures::k_rsa_leaf_der + sizeof fixtures::k_rsa_leaf_der);
    // Only the end of the signature changes, so serial number, names and key stay equal while the
    // encoding, and with it the hash, differs.
    twin.back() ^= 1;
    EmptySystemStore();
    // The memory store goes first; the system store was emptied once above, which is enough
    // because just the second round uses it.
    for (bool system : {false, true}) {
        Store store = system ? OpenSystem(kStoreName) : OpenMemory();
        ASSERT_TRUE(store);
        ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der,
                               CERT_STORE_ADD_NEW));
        ASSERT_TRUE(AddEncoded(store.get(), fixtures::k_rsa_leaf_der,
                               sizeof fixtures::k_rsa_leaf_der, CERT_STORE_ADD_NEW));
        // Must be accepted although a certificate with the same issuer and serial number is
        // already there: the existing one is not judged by those two alone.
        ASSERT_TRUE(AddEncoded(store.get(), twin.data(), twin.size(), CERT_STORE_ADD_NEW));
        Cert leaf = CREATE(k_rsa_leaf_der);
        ASSERT_TRUE(leaf);
        // Points into leaf's context, so leaf must live as long as this value is used for
        // searching.
        CRYPT_INTEGER_BLOB serial = leaf->pCertInfo->SerialNumber;
        // Captures serial by reference, so the assignment near the end of the loop changes what
        // later calls look for. The context given as prev is freed by the call.
        auto find = [&](PCCERT_CONTEXT prev) {
            return CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0,
                                              CERT_FIND_QUILL_SERIAL_NUMBER, &serial, prev);
        };
        PCCERT_CONTEXT first = find(nullptr);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->cbCertEncoded, leaf->cbCertEncoded);
        EXPECT_EQ(memcmp(first->pbCertEncoded, fixtures::k_rsa_leaf_der, first->cbCertEncoded), 0);
        // Goes on from a duplicate because first is deleted further down.
        PCCERT_CONTEXT second = find(CertDuplicateCertificateContext(first));
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(memcmp(second->pbCertEncoded, twin.data(), twin.size()), 0);
        // This frees second and finds no third match: the CA, which stands before the two, has
        // another serial number.
        EXPECT_EQ(find(second), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        // Once the first is deleted the twin is the first.
        EXPECT_TRUE(CertDeleteCertificateFromStore(first));
        Cert now(find(nullptr));
        ASSERT_TRUE(now);
        EXPECT_EQ(memcmp(now->pbCertEncoded, twin.data(), twin.size()), 0);
        // Freed before the close at the end of the round, which fails while a context of the store
        // is held.
        now.reset();
        BYTE none[] = {0x01, 0x02, 0x03};
        // Replaces the leaf's serial by one that no certificate here has, so the search from the
        // start must come back empty.
        serial = {sizeof none, none};
        EXPECT_EQ(find(nullptr), nullptr);
        leaf.reset();
        EXPECT_TRUE(CertCloseStore(store.release(), CERT_CLOSE_STORE_CHECK_FLAG));
    }
    // The second round leaves the CA and the twin in the system store, and they are removed here.
    EmptySystemStore();
}
#endif

}  // namespace

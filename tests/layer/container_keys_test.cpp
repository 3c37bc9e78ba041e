// Key pairs in containers: a certified pair is never replaced by a different one, and a PKCS#12
// import with PKCS12_NO_PERSIST_KEY keeps its keys in this process's memory, never in the file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "cert_fixtures.h"
#include "conformance.h"
#include "prov_support.h"
#include "user_db.h"

namespace {

using Bytes = std::vector<BYTE>;

// A new exportable RSA key pair as a PRIVATEKEYBLOB for the exchange slot.
Bytes NewKeyBlob() {
    // A verify context has no stored container, so the pair lives on only in the blob returned.
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags are the key length, here 1024 bits. Without CRYPT_EXPORTABLE
    // the private key could not be exported below.
    EXPECT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &key));
    DWORD size = 0;
    // With no buffer the call only reports the size needed; the second call fills a block of that
    // size. The other exports here work the same way.
    CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size);
    Bytes blob(size);
    EXPECT_TRUE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &size));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return blob;
}

// Gives an empty blob when the slot yields no key. Otherwise the blob is the same for the same
// pair, so tests compare pairs by comparing these bytes.
Bytes PublicBlob(HCRYPTPROV prov, DWORD spec) {
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, spec, &key))
        return {};
    DWORD size = 0;
    CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size);
    Bytes blob(size);
    CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size);
    CryptDestroyKey(key);
    return blob;
}

// The public half of a PRIVATEKEYBLOB as its PUBLICKEYBLOB would hold it.
Bytes PublicOf(const Bytes& privateBlob) {
    HCRYPTPROV prov = 0;
    CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
    HCRYPTKEY key = 0;
    // Importing into a throwaway context and exporting again leaves the public half to the
    // provider, in the very form PublicBlob returns, so the two can be compared byte for byte.
    CryptImportKey(prov, privateBlob.data(), static_cast<DWORD>(privateBlob.size()), 0, 0, &key);
    DWORD size = 0;
    CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size);
    Bytes blob(size);
    CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size);
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return blob;
}

// Deletes what an earlier run or loop pass left under the name, because CRYPT_NEWKEYSET fails on a
// container that exists. The delete's result is ignored, since usually there is nothing to delete.
// The caller releases the handle returned.
HCRYPTPROV NewContainer(const wchar_t* name) {
    HCRYPTPROV prov = 0;
    CryptAcquireContextW(&prov, name, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    EXPECT_TRUE(
        CryptAcquireContextW(&prov, name, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    return prov;
}

// When the import fails and key stays 0, no other call follows, so callers can still read the
// import's own GetLastError. Destroying the handle does not take the pair out of the container.
bool Import(HCRYPTPROV prov, const Bytes& blob) {
    HCRYPTKEY key = 0;
    BOOL ok = CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key);
    if (key != 0)
        CryptDestroyKey(key);
    return ok != FALSE;
}

// Attaches to the exchange pair a certificate made for that same pair. An ASSERT failing here ends
// only this helper; the calling test carries on.
void Certify(HCRYPTPROV prov) {
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    const Bytes certificate = prov::CertificateOf(prov, AT_KEYEXCHANGE);
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, certificate.data(), 0));
    CryptDestroyKey(key);
}

TEST(ContainerKeys, ACertifiedPairIsNeverReplacedByAnother) {
    const Bytes first = NewKeyBlob(), second = NewKeyBlob();
    HCRYPTPROV prov = NewContainer(L"quill-certified");
    ASSERT_TRUE(Import(prov, first));
    ASSERT_TRUE(Import(prov, second)) << "a pair without a certificate is replaced, as on Windows";
    // Puts the first pair back, so that it is the one certified and the second is the different
    // one from here on.
    ASSERT_TRUE(Import(prov, first));
    Certify(prov);

    // Clears the error, so the NTE_EXISTS read below must come from the refused import.
    SetLastError(0);
    EXPECT_FALSE(Import(prov, second));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
    HCRYPTKEY made = 0;
    EXPECT_FALSE(CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &made));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
    // The signature slot is another slot.
    EXPECT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &made));
    CryptDestroyKey(made);
    // The refusal depends on the pair being different, not merely on a certificate being there.
    EXPECT_TRUE(Import(prov, first)) << "the same pair again is no change";
    CryptReleaseContext(prov, 0);

    // What another context reads: the first pair, its certificate still attached.
    ASSERT_TRUE(
        CryptAcquireContextW(&prov, L"quill-certified", MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
    // Had a refused call written its pair before failing, the container would now give another
    // public key.
    EXPECT_EQ(PublicBlob(prov, AT_KEYEXCHANGE), PublicOf(first));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    DWORD size = 0;
    // The size query is enough to show that a certificate is attached; its bytes are not needed.
    EXPECT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    EXPECT_GT(size, 0u);
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
}

// A certificate that names the container in its key-provider property marks the pair as someone's
// working key in whichever store of the user it sits, not only in the two the providers fill.
TEST(ContainerKeys, APairCertifiedInAnyStoreIsNeverReplaced) {
    for (const wchar_t* storeName : {L"CA", L"Root", L"Trust", L"Work"}) {
        // The names are plain ASCII, so narrowing them letter by letter loses nothing.
        SCOPED_TRACE(std::string(storeName, storeName + wcslen(storeName)));
        HCRYPTPROV prov = NewContainer(L"quill-certified-elsewhere");
        HCRYPTKEY key = 0;
        // Nothing names this container yet, so the same call that must fail further down succeeds
        // here.
        ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &key));
        CryptDestroyKey(key);
        // Unlike in Certify, the certificate is not attached to the key with KP_CERTIFICATE. The
        // property set on the store's copy is its only tie to the container.
        const Bytes certificate = prov::CertificateOf(prov, AT_KEYEXCHANGE);
        const Bytes before = PublicBlob(prov, AT_KEYEXCHANGE);

        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER, storeName);
        ASSERT_NE(store, nullptr);
        PCCERT_CONTEXT added = nullptr;
        // The property has to go on the context handed back in added, which belongs to the store;
        // set on a context outside it, the store would not have it.
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, certificate.data(),
                                                     static_cast<DWORD>(certificate.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, &added));
        // The structure's string fields are not const, hence the casts. Container, provider, type
        // and slot together name the pair that is to be protected.
        CRYPT_KEY_PROV_INFO info = {};
        info.pwszContainerName = const_cast<LPWSTR>(L"quill-certified-elsewhere");
        info.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = AT_KEYEXCHANGE;
        ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));

        SetLastError(0);
        EXPECT_FALSE(CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &key));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
        // A newly made pair is sure to differ from the one in the container, so this cannot pass
        // as the same pair imported again.
        EXPECT_FALSE(Import(prov, NewKeyBlob()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
        CryptReleaseContext(prov, 0);
        ASSERT_TRUE(CryptAcquireContextW(&prov, L"quill-certified-elsewhere", MS_ENHANCED_PROV_W,
                                         PROV_RSA_FULL, 0));
        EXPECT_EQ(PublicBlob(prov, AT_KEYEXCHANGE), before) << "the working key is still there";
        CryptReleaseContext(prov, 0);

        // This call frees the context even when it fails, so added is not freed again. The
        // certificate must go before the next pass, which uses the same container name: left
        // behind, it would protect the pair and hide whether the next store is looked at.
        EXPECT_TRUE(CertDeleteCertificateFromStore(added));
        CertCloseStore(store, 0);
    }
}

// Counts rows in the user database directly, past the CryptoAPI calls under test. It also gives 0
// when the file cannot be opened or has no such table, and opening read-only never creates the
// file.
size_t StoredContainerCount() {
    sqlite3* db = nullptr;
    size_t count = 0;
    if (sqlite3_open_v2(quill::posix::UserDbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM key_containers", -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            count = static_cast<size_t>(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
    }
    // SQLite can hand out a handle even when opening fails, so it is closed on both paths; closing
    // a null one does nothing.
    sqlite3_close(db);
    return count;
}

// The block starts with a CRYPT_KEY_PROV_INFO whose string pointers lead into the same block, so
// it must outlive every use of them. It is empty when the certificate has no such property.
std::vector<BYTE> KeyProvInfo(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return {};
    std::vector<BYTE> block(size);
    CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size);
    return block;
}

TEST(ContainerKeys, AnImportThatKeepsNoKeyHoldsItInMemoryOnly) {
    // Something in the file first, so the count is of a real table.
    HCRYPTPROV scratch = NewContainer(L"quill-scratch");
    CryptReleaseContext(scratch, 0);
    const size_t before = StoredContainerCount();

    CRYPT_DATA_BLOB pfx = {sizeof fixtures::k_rsa_leaf_p12,
                           const_cast<BYTE*>(fixtures::k_rsa_leaf_p12)};
    HCERTSTORE store = PFXImportCertStore(&pfx, L"quill", CRYPT_EXPORTABLE | PKCS12_NO_PERSIST_KEY);
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(cert, nullptr);
    std::vector<BYTE> block = KeyProvInfo(cert);
    ASSERT_FALSE(block.empty());
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());

    // The key serves this process like any other: it opens, exports and signs.
    HCRYPTPROV prov = 0;
    // With flags 0 only an existing container opens, so success shows that the key is found by the
    // name in the property alone.
    ASSERT_TRUE(
        CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName, PROV_RSA_FULL, 0));
    EXPECT_FALSE(PublicBlob(prov, info->dwKeySpec).empty());
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    BYTE data[] = "quill";
    ASSERT_TRUE(CryptHashData(hash, data, sizeof data, 0));
    DWORD size = 0;
    // Only the signature's length is asked for, as no buffer is given.
    EXPECT_TRUE(CryptSignHashW(hash, info->dwKeySpec, nullptr, 0, nullptr, &size));
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
    // Counted after the key has been opened, exported and used, so a late write by any of these
    // steps would show as well.
    EXPECT_EQ(StoredContainerCount(), before) << "nothing of the import reached the file";

    // Deleting it is the end of it.
    ASSERT_TRUE(CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName,
                                     PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_FALSE(
        CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName, PROV_RSA_FULL, 0));
    // NTE_BAD_KEYSET is the answer for a container that does not exist, which tells a deleted key
    // from one that merely fails to open.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);

    // Without the flag the key is stored, as Windows stores it.
    store = PFXImportCertStore(&pfx, L"quill", CRYPT_EXPORTABLE);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(StoredContainerCount(), before + 1);
    CertCloseStore(store, 0);
}

}  // namespace

// A user database written before system-store rows carried their certificate's hash: the first
// open fills the new columns in and merges the duplicate rows that racing adds left, the first
// row keeping its place and taking the properties it lacked from the others.
#include <string>
#include <vector>

#include "cert_fixtures.h"
#include "conformance.h"

#ifndef _WIN32
#include <sqlite3.h>
#endif

namespace {

#ifndef _WIN32
// One property blob as the layer keeps it: id, size, bytes (little-endian 32-bit numbers).
std::vector<unsigned char> PropBlob(unsigned id, const std::string& value) {
    std::vector<unsigned char> out;
    for (unsigned v : {id, static_cast<unsigned>(value.size())})
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

TEST(SystemStoreUpgrade, DuplicateRowsOfAnOlderTableAreMerged) {
    // Written before this program's first call into the layer, so its first open upgrades it.
    const std::string path = std::string(getenv("QUILLMARK_HOME")) + "/user.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE cert_store_certs (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " store TEXT NOT NULL, encoded BLOB NOT NULL, props BLOB);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    struct Row {
        const unsigned char* der;
        size_t size;
        std::vector<unsigned char> props;
    };
    const std::vector<unsigned char> name = PropBlob(CERT_FRIENDLY_NAME_PROP_ID, "second");
    const Row rows[] = {
        {fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der, {}},
        {fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der, {}},
        {fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der, name},
        {fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der, {}},
    };
    for (const Row& row : rows) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(
                db, "INSERT INTO cert_store_certs (store, encoded, props) VALUES ('my', ?, ?)", -1,
                &st, nullptr),
            SQLITE_OK);
        sqlite3_bind_blob(st, 1, row.der, static_cast<int>(row.size), SQLITE_STATIC);
        if (!row.props.empty())
            sqlite3_bind_blob(st, 2, row.props.data(), static_cast<int>(row.props.size()),
                              SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);

    HCERTSTORE store = CertOpenSystemStoreW(0, L"MY");
    ASSERT_NE(store, nullptr) << std::hex << GetLastError();
    std::vector<DWORD> sizes;
    std::string friendly;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        sizes.push_back(c->cbCertEncoded);
        char value[32] = {};
        DWORD size = sizeof value - 1;
        if (CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, value, &size))
            friendly.assign(value, size);
    }
    EXPECT_EQ(sizes,
              (std::vector<DWORD>{sizeof fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_leaf_der}));
    EXPECT_EQ(friendly, "second");
    // From now on the database itself keeps one row per certificate.
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, fixtures::k_rsa_ca_der,
                                                 sizeof fixtures::k_rsa_ca_der,
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    CertCloseStore(store, 0);
    store = CertOpenSystemStoreW(0, L"MY");
    int n = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
        ++n;
    EXPECT_EQ(n, 2);
    CertCloseStore(store, 0);
}
#else
TEST(SystemStoreUpgrade, DuplicateRowsOfAnOlderTableAreMerged) {
    GTEST_SKIP() << "a check of this layer's database; Wine keeps stores in its registry";
}
#endif

}  // namespace

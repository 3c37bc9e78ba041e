// The system stores' table: its creation, and the one-time upgrade of a table written before rows
// carried their certificate's hash and serial number.
#include "cert_store_db.h"

#include <vector>

#include "cert_context.h"
#include "cert_hash.h"
#include "utf8.h"

using quill::posix::DbExec;
using quill::posix::InTransaction;
using quill::posix::Statement;

namespace quill::posix::cert {

namespace {

// Sets up the certificate tables and answers which stores exist. EnsureStoreSchema passes
// CreateSchema to EnsureSchema under this tag, and CreateSchema takes the presence of the unique
// hash index as its mark that the upgrade is complete, so that index is made only in the last
// step. StoresInUse ensures the schema itself, while SystemStoreExists, RecordSystemStore and
// ForgetSystemStore rely on the caller having done so, and expect a key already folded by
// StoreKey.
const char kSchemaTag[] = "cert_store";
const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS cert_store_certs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " store TEXT NOT NULL,"
    " encoded BLOB NOT NULL,"
    " props BLOB,"
    " hash BLOB,"
    " serial BLOB);"
    "CREATE INDEX IF NOT EXISTS cert_store_certs_by_store ON cert_store_certs(store, id);"
    "CREATE TABLE IF NOT EXISTS cert_stores (store TEXT PRIMARY KEY);";
// Kept apart from kCreateTable because an older table may lack the hash and serial columns, and
// duplicate rows in it would make the unique index fail.
const char kCreateIndexes[] =
    "CREATE UNIQUE INDEX IF NOT EXISTS cert_store_certs_by_hash ON cert_store_certs(store, hash);"
    "CREATE INDEX IF NOT EXISTS cert_store_certs_by_serial"
    " ON cert_store_certs(store, serial, id);";

// SQLITE_DONE is a successful answer of "no"; any other code except SQLITE_ROW returns false.
// *exists is false in both cases, so check the return value first.
bool Exists(sqlite3* db, const char* sql, const char* name, bool* exists) {
    Statement st(db, sql);
    st.Bind(1, std::string(name));
    int rc = st.Step();
    *exists = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool HasIndex(sqlite3* db, const char* name, bool* exists) {
    return Exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1", name,
                  exists);
}

// SQLite's ADD COLUMN fails on a column that is already there, so the column is looked up first; a
// table fresh from kCreateTable is left as it is.
bool AddColumn(sqlite3* db, const char* name, const char* alter) {
    bool exists = false;
    if (!Exists(db, "SELECT 1 FROM pragma_table_info('cert_store_certs') WHERE name = ?1", name,
                &exists))
        return false;
    return exists || DbExec(db, alter);
}

// Hash and serial number of every row that has none yet.
bool FillColumns(sqlite3* db) {
    struct Row {
        sqlite3_int64 id;
        std::vector<uint8_t> hash, serial;
    };
    // The rows are collected and the SELECT is finished before any UPDATE, since the updates
    // change the very column its WHERE clause tests.
    std::vector<Row> rows;
    {
        Statement st(db, "SELECT id, encoded FROM cert_store_certs WHERE hash IS NULL");
        int rc;
        while ((rc = st.Step()) == SQLITE_ROW) {
            size_t size = 0;
            const BYTE* data = st.Blob(1, &size);
            Row row{st.Int(0), Sha1(data, size), {}};
            ParsedCert parsed;
            // A row that does not parse still gets its hash, so it takes part in merging and in
            // the unique index; only its serial stays empty.
            if (data != nullptr && ParseCertificate(data, size, &parsed))
                row.serial.assign(parsed.serial.data, parsed.serial.data + parsed.serial.size);
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE)
            return false;
    }
    for (const Row& row : rows) {
        Statement st(db, "UPDATE cert_store_certs SET hash = ?1, serial = ?2 WHERE id = ?3");
        st.Bind(1, row.hash.data(), row.hash.size()).Bind(2, row.serial.data(), row.serial.size());
        if (!st.Bind(3, row.id).Run())
            return false;
    }
    return true;
}

// Rows of one store holding the same certificate: the first stays, with the properties it lacks
// taken from the others, which go.
bool MergeDuplicates(sqlite3* db) {
    struct Row {
        sqlite3_int64 id;
        std::string store;
        std::vector<uint8_t> hash;
        Props props;
    };
    std::vector<Row> rows;
    {
        // The ordering puts copies next to each other with the lowest id first, which the grouping
        // loop below depends on.
        Statement st(db,
                     "SELECT id, store, hash, props FROM cert_store_certs WHERE (store, hash) IN"
                     " (SELECT store, hash FROM cert_store_certs GROUP BY store, hash"
                     " HAVING COUNT(*) > 1) ORDER BY store, hash, id");
        int rc;
        while ((rc = st.Step()) == SQLITE_ROW) {
            size_t hashSize = 0, propSize = 0;
            const BYTE* hash = st.Blob(2, &hashSize);
            const BYTE* props = st.Blob(3, &propSize);
            Row row{st.Int(0), st.Text(1), std::vector<uint8_t>(hash, hash + hashSize), {}};
            if (!ParseProps(props, propSize, &row.props))
                row.props.clear();
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE)
            return false;
    }
    // Each pass handles one run of equal store and hash. With ids 3, 7 and then 4, 8 as two pairs,
    // first = 0 ends at 2 and deletes 7, then first = 2 ends at 4 and deletes 8. Keeping the
    // lowest id keeps the certificate's place in store order.
    for (size_t first = 0; first < rows.size();) {
        size_t end = first + 1;
        Props merged = rows[first].props;
        for (; end < rows.size() && rows[end].store == rows[first].store &&
               rows[end].hash == rows[first].hash;
             ++end) {
            // insert leaves a key that is present alone, so the kept row's value wins, then that
            // of the copy with the lowest id.
            for (const auto& kv : rows[end].props)
                merged.insert(kv);
            Statement del(db, "DELETE FROM cert_store_certs WHERE id = ?1");
            if (!del.Bind(1, rows[end].id).Run())
                return false;
        }
        if (merged != rows[first].props) {
            std::vector<uint8_t> blob = SerializeProps(merged);
            Statement st(db, "UPDATE cert_store_certs SET props = ?1 WHERE id = ?2");
            if (!st.Bind(1, blob.data(), blob.size()).Bind(2, rows[first].id).Run())
                return false;
        }
        first = end;
    }
    return true;
}

// Runs the cheap index check outside a transaction first, so an up-to-date database returns
// without starting the upgrade.
bool CreateSchema(sqlite3* db) {
    bool done = false;
    if (!DbExec(db, kCreateTable) || !HasIndex(db, "cert_store_certs_by_hash", &done))
        return false;
    if (done)
        return true;
    // First use of a new table, or one written before the unique index: upgraded in one
    // transaction, which another process doing the same waits for and then finds done.
    return InTransaction([](sqlite3* db) {
        bool done = false;
        if (!HasIndex(db, "cert_store_certs_by_hash", &done))
            return false;
        if (done)
            return true;
        // The order matters: filling needs both columns, merging groups by the filled hash, and
        // the unique index can be built only once duplicates are gone. The first failure stops the
        // chain. On a new table the fill and merge steps find no rows.
        return AddColumn(db, "hash", "ALTER TABLE cert_store_certs ADD COLUMN hash BLOB") &&
               AddColumn(db, "serial", "ALTER TABLE cert_store_certs ADD COLUMN serial BLOB") &&
               FillColumns(db) && MergeDuplicates(db) && DbExec(db, kCreateIndexes);
    });
}

}  // namespace

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through unchanged, so "Root"
// and "ROOT" share the key "root", while names differing in the case of a non-ASCII letter remain
// separate stores.
std::string StoreKey(const std::wstring& name) {
    std::string key = quill::posix::utf8::FromWide(name.c_str());
    for (char& ch : key)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return key;
}

bool EnsureStoreSchema() {
    return quill::posix::EnsureSchema(kSchemaTag, CreateSchema);
}

// A store that was made but holds no certificate is not listed. If reading fails midway, *keys may
// hold a partial list, so use it only when this returns true.
bool StoresInUse(std::vector<std::string>* keys) {
    if (!EnsureStoreSchema())
        return false;
    return quill::posix::InReadTransaction([&](sqlite3* db) {
        Statement st(db, "SELECT DISTINCT store FROM cert_store_certs ORDER BY store");
        keys->clear();
        int rc;
        while ((rc = st.Step()) == SQLITE_ROW)
            keys->push_back(st.Text(0));
        return rc == SQLITE_DONE;
    });
}

namespace {

// The stores every Windows user has, and ORVEN, where the SM2 provider keeps its certificates:
// they exist without being made, so opening them never writes.
bool Predefined(const std::string& key) {
    return key == "my" || key == "root" || key == "ca" || key == "trust" || key == "orven";
}

bool KnownInDb(sqlite3* db, const std::string& key, bool* known) {
    Statement st(db,
                 "SELECT 1 FROM cert_stores WHERE store = ?1 UNION ALL"
                 " SELECT 1 FROM cert_store_certs WHERE store = ?1 LIMIT 1");
    st.Bind(1, key);
    int rc = st.Step();
    *known = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

}  // namespace

// A predefined store is answered without touching the database.
bool SystemStoreExists(const std::string& key, bool* exists) {
    *exists = Predefined(key);
    if (*exists)
        return true;
    return quill::posix::InReadTransaction([&](sqlite3* db) { return KnownInDb(db, key, exists); });
}

bool RecordSystemStore(const std::string& key) {
    bool known = false;
    if (!SystemStoreExists(key, &known))
        return false;
    if (known)
        return true;
    return InTransaction(
        [&](sqlite3* db) {
            // The check above ran in its own transaction, so another process may have recorded the
            // key since; OR IGNORE turns that into a no-op instead of a primary key conflict.
            Statement st(db, "INSERT OR IGNORE INTO cert_stores (store) VALUES (?1)");
            st.Bind(1, key);
            return st.Run();
        },
        quill::posix::Sync::kLazy);
}

// Works on the caller's connection so that DeleteSystemStore can remove the certificates and the
// record in one transaction. A predefined store still exists afterwards.
bool ForgetSystemStore(sqlite3* db, const std::string& key) {
    Statement st(db, "DELETE FROM cert_stores WHERE store = ?1");
    st.Bind(1, key);
    return st.Run();
}

}  // namespace quill::posix::cert

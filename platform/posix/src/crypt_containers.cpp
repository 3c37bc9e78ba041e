// Key container rows: key_containers (one per provider, scope and name) and container_keys (one
// per key pair), created on first use.
#include "crypt_containers.h"

#include "user_db.h"

namespace quill::posix {
namespace {

// Keeps key containers and their key pairs in two SQLite tables and hands them to callers as plain
// structs and row ids. Each public call passes a lambda to Write or Read, which set up the schema,
// open the transaction and turn the lambda's DWORD into its outcome. Calls that start from a name
// resolve it with FindContainer inside that same transaction. The ids link the calls:
// LoadContainer and CreateContainer give the container id that StoreKey takes, and StoreKey fills
// in the row id that StoreCertificate takes. An error is returned and is also left as the last
// error.
constexpr char kSchemaTag[] = "key containers";
// NOCASE makes "Store" and "STORE" the same container, both in lookups and in the UNIQUE rule;
// SQLite folds ASCII letters only. UNIQUE (container_id, key_spec) is the conflict that StoreKey's
// REPLACE acts on. DeleteContainer leaves the key rows to ON DELETE CASCADE, which SQLite honours
// only while foreign_keys is on for the connection.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS key_containers ("
    "  id INTEGER PRIMARY KEY,"
    "  provider TEXT NOT NULL COLLATE NOCASE,"
    "  machine INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE (provider, machine, name));"
    "CREATE TABLE IF NOT EXISTS container_keys ("
    "  id INTEGER PRIMARY KEY,"
    "  container_id INTEGER NOT NULL REFERENCES key_containers(id) ON DELETE CASCADE,"
    "  key_spec INTEGER NOT NULL,"
    "  alg_id INTEGER NOT NULL,"
    "  exportable INTEGER NOT NULL,"
    "  private_key BLOB NOT NULL,"
    "  certificate BLOB,"
    "  UNIQUE (container_id, key_spec));";

// Runs f in a write transaction on the schema'd database; the failing step's error comes back.
template <class F>
DWORD Write(F&& f) {
    if (!EnsureSchema(kSchemaTag, kSchema))
        return GetLastError();
    DWORD result = ERROR_SUCCESS;
    bool committed = InTransaction([&](sqlite3* db) {
        result = f(db);
        // f may return a constant such as NTE_EXISTS that no failing call has set, so it is put in
        // the last error here.
        if (result != ERROR_SUCCESS)
            SetLastError(result);
        return result == ERROR_SUCCESS;
    });
    // A begin or commit that fails leaves result at ERROR_SUCCESS, so the code comes from the last
    // error. When f itself failed, its own code is kept, whatever ending the transaction did to
    // the last error.
    if (!committed && result == ERROR_SUCCESS)
        result = GetLastError();
    return result;
}

// The counterpart of Write for queries, with the same error rules; one transaction spans all the
// SELECTs that f makes.
template <class F>
DWORD Read(F&& f) {
    if (!EnsureSchema(kSchemaTag, kSchema))
        return GetLastError();
    DWORD result = ERROR_SUCCESS;
    bool done = InReadTransaction([&](sqlite3* db) {
        result = f(db);
        if (result != ERROR_SUCCESS)
            SetLastError(result);
        return result == ERROR_SUCCESS;
    });
    if (!done && result == ERROR_SUCCESS)
        result = GetLastError();
    return result;
}

// The id of a container, 0 when there is none; -1 on a database error.
sqlite3_int64 FindContainer(sqlite3* db, const ContainerScope& scope, const std::string& name) {
    Statement find(db,
                   "SELECT id FROM key_containers WHERE provider = ? AND machine = ? AND name = ?");
    // The machine flag is part of the key, so a user container and a machine container may share a
    // name and stay separate rows.
    find.Bind(1, scope.provider).Bind(2, scope.machine ? 1 : 0).Bind(3, name);
    int rc = find.Step();
    // The UNIQUE rule allows one match at most. SQLite numbers these rows from 1, which leaves 0
    // and -1 free to mean "none" and "error".
    if (rc == SQLITE_ROW)
        return find.Int(0);
    return rc == SQLITE_DONE ? 0 : -1;
}

}  // namespace

// The outputs count only on ERROR_SUCCESS: an unknown container leaves both untouched, while an
// error in mid-walk can leave some keys in the vector with *id not set.
DWORD LoadContainer(const ContainerScope& scope, const std::string& name, sqlite3_int64* id,
                    std::vector<StoredKey>* keys) {
    return Read([&](sqlite3* db) -> DWORD {
        sqlite3_int64 found = FindContainer(db, scope, name);
        if (found < 0)
            return GetLastError();
        if (found == 0)
            return NTE_BAD_KEYSET;
        Statement rows(db,
                       "SELECT id, key_spec, alg_id, exportable, private_key, certificate "
                       "FROM container_keys WHERE container_id = ? ORDER BY key_spec");
        rows.Bind(1, found);
        keys->clear();
        int rc;
        while ((rc = rows.Step()) == SQLITE_ROW) {
            StoredKey key;
            key.rowId = rows.Int(0);
            key.keySpec = static_cast<DWORD>(rows.Int(1));
            key.algId = static_cast<ALG_ID>(rows.Int(2));
            key.exportable = rows.Int(3) != 0;
            size_t size = 0;
            const BYTE* data = rows.Blob(4, &size);
            if (data != nullptr)
                key.pkcs8.assign(data, data + size);
            data = rows.Blob(5, &size);
            // The certificate column may be NULL; such a key comes back with an empty vector.
            if (data != nullptr)
                key.certificate.assign(data, data + size);
            keys->push_back(std::move(key));
        }
        // The loop ends on any code but SQLITE_ROW. Only SQLITE_DONE means that every row was
        // read; without this check a failed step would pass for a shorter key list.
        if (rc != SQLITE_DONE)
            return GetLastError();
        *id = found;
        return ERROR_SUCCESS;
    });
}

// Looking the name up first turns a taken name into NTE_EXISTS instead of a constraint error from
// the INSERT. The new id is read straight after the insert, because SQLite keeps only the latest
// one per connection.
DWORD CreateContainer(const ContainerScope& scope, const std::string& name, sqlite3_int64* id) {
    return Write([&](sqlite3* db) -> DWORD {
        sqlite3_int64 found = FindContainer(db, scope, name);
        if (found < 0)
            return GetLastError();
        if (found > 0)
            return NTE_EXISTS;
        Statement insert(db,
                         "INSERT INTO key_containers (provider, machine, name) VALUES (?, ?, ?)");
        insert.Bind(1, scope.provider).Bind(2, scope.machine ? 1 : 0).Bind(3, name);
        if (!insert.Run())
            return GetLastError();
        *id = sqlite3_last_insert_rowid(db);
        return ERROR_SUCCESS;
    });
}

// The id is handed back although the row goes away, so the caller can tell which container it was.
DWORD DeleteContainer(const ContainerScope& scope, const std::string& name, sqlite3_int64* id) {
    return Write([&](sqlite3* db) -> DWORD {
        sqlite3_int64 found = FindContainer(db, scope, name);
        if (found < 0)
            return GetLastError();
        if (found == 0)
            return NTE_BAD_KEYSET;
        *id = found;
        Statement remove(db, "DELETE FROM key_containers WHERE id = ?");
        remove.Bind(1, found);
        return remove.Run() ? ERROR_SUCCESS : GetLastError();
    });
}

// Names come in row id order, so older containers come first. A scope without containers is a
// success with an empty list.
DWORD ListContainers(const ContainerScope& scope, std::vector<std::string>* names) {
    return Read([&](sqlite3* db) -> DWORD {
        Statement list(db,
                       "SELECT name FROM key_containers WHERE provider = ? AND machine = ? "
                       "ORDER BY id");
        list.Bind(1, scope.provider).Bind(2, scope.machine ? 1 : 0);
        names->clear();
        int rc;
        while ((rc = list.Step()) == SQLITE_ROW)
            names->push_back(list.Text(0));
        return rc == SQLITE_DONE ? ERROR_SUCCESS : GetLastError();
    });
}

DWORD StoreKey(sqlite3_int64 containerId, StoredKey* key) {
    return Write([&](sqlite3* db) -> DWORD {
        // The caller's id may be out of date, since the container can have been deleted after it
        // was loaded. Checking in the write transaction gives NTE_BAD_KEYSET for that case.
        Statement exists(db, "SELECT 1 FROM key_containers WHERE id = ?");
        exists.Bind(1, containerId);
        int rc = exists.Step();
        if (rc == SQLITE_DONE)
            return NTE_BAD_KEYSET;
        if (rc != SQLITE_ROW)
            return GetLastError();
        // A key already stored under the same container and key_spec is deleted and the new one
        // inserted under a fresh id. Nothing of the old row survives, its certificate included,
        // and row ids held for it no longer match.
        Statement put(db,
                      "INSERT OR REPLACE INTO container_keys "
                      "(container_id, key_spec, alg_id, exportable, private_key, certificate) "
                      "VALUES (?, ?, ?, ?, ?, ?)");
        put.Bind(1, containerId)
            .Bind(2, static_cast<sqlite3_int64>(key->keySpec))
            .Bind(3, static_cast<sqlite3_int64>(key->algId))
            .Bind(4, key->exportable ? 1 : 0)
            .Bind(5, key->pkcs8.data(), key->pkcs8.size())
            .Bind(6, key->certificate.data(), key->certificate.size());
        if (!put.Run())
            return GetLastError();
        key->rowId = sqlite3_last_insert_rowid(db);
        return ERROR_SUCCESS;
    });
}

DWORD StoreCertificate(sqlite3_int64 keyRowId, const Bytes& certificate) {
    return Write([&](sqlite3* db) -> DWORD {
        Statement update(db, "UPDATE container_keys SET certificate = ? WHERE id = ?");
        update.Bind(1, certificate.data(), certificate.size()).Bind(2, keyRowId);
        if (!update.Run())
            return GetLastError();
        // An UPDATE that matches no row is not an SQL error, so the change count is what reveals a
        // key that was deleted or replaced. With 0 changes the caller gets NTE_BAD_KEY.
        return sqlite3_changes(db) == 1 ? ERROR_SUCCESS : static_cast<DWORD>(NTE_BAD_KEY);
    });
}

}  // namespace quill::posix

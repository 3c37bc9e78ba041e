// Key container rows: key_containers (one per provider, scope and name) and container_keys (one
// per key pair), created on first use.
// OpenSSL first: wincrypt.h defines X509_NAME and friends as structure-type macros.
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include "crypt_containers.h"

#include <unistd.h>

#include <mutex>

#include "key_wrap.h"
#include "user_db.h"

namespace quill::posix {
namespace {

// Write and Read hand this tag and the schema to EnsureSchema before they open a transaction, so
// callers need no setup step.
constexpr char kSchemaTag[] = "key containers";
// NOCASE makes the UNIQUE rule and the lookups ignore ASCII letter case in provider and name.
// UNIQUE (container_id, key_spec) allows one pair per key spec and is the conflict StoreKey's
// INSERT OR REPLACE acts on. DeleteContainer removes just the container row and counts on the
// cascade for its keys; SQLite applies that on connections with foreign_keys on.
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
    // Kept outside the callback because the callback can answer just true or false: f's own error
    // code would be lost with it.
    DWORD result = ERROR_SUCCESS;
    bool committed = InTransaction([&](sqlite3* db) {
        result = f(db);
        if (result != ERROR_SUCCESS)
            SetLastError(result);
        return result == ERROR_SUCCESS;
    });
    // f succeeded but the transaction did not, as when the commit fails: the error is then the
    // thread's last error, not f's.
    if (!committed && result == ERROR_SUCCESS)
        result = GetLastError();
    return result;
}

// Same pattern as Write over a read transaction, so that several queries in one f see the same
// state of the database. An answer such as NTE_BAD_KEYSET also counts as a failing step and is
// returned unchanged.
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
    // One Step is enough: the UNIQUE rule on these three columns leaves at most one row.
    Statement find(db,
                   "SELECT id FROM key_containers WHERE provider = ? AND machine = ? AND name = ?");
    find.Bind(1, scope.provider).Bind(2, scope.machine ? 1 : 0).Bind(3, name);
    int rc = find.Step();
    if (rc == SQLITE_ROW)
        return find.Int(0);
    // SQLITE_DONE means the query ran and matched nothing. Callers test for a negative id first
    // and then take the last error, so a broken query is not mistaken for a missing container.
    return rc == SQLITE_DONE ? 0 : -1;
}

// ---- The rule for a slot that already holds a pair -------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using OwnedPkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null when the bytes do not parse, which includes empty input. The caller owns the key returned.
OwnedPkey DecodePkcs8(const Bytes& der) {
    // d2i moves the pointer it is given past what it read, so it gets a copy.
    const BYTE* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info == nullptr)
        return nullptr;
    OwnedPkey key(EVP_PKCS82PKEY(info));
    // The EVP_PKEY does not depend on the parsed structure, which is freed whether or not the
    // conversion worked.
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
}

// Equal bytes settle it without decoding, compared in constant time because they are private keys.
// Otherwise both are decoded, since one key can have several PKCS#8 encodings, for instance with
// or without optional attributes.
bool SamePair(const Bytes& a, const Bytes& b) {
    if (a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0)
        return true;
    OwnedPkey x = DecodePkcs8(a);
    OwnedPkey y = DecodePkcs8(b);
    // EVP_PKEY_eq also has negative results, for different key types or an unsupported comparison,
    // so the test is for exactly 1. A pair that does not decode counts as different.
    return x != nullptr && y != nullptr && EVP_PKEY_eq(x.get(), y.get()) == 1;
}

// Whether `incoming` may take the slot `present` holds. A certified pair stays against another
// pair: replacing it would leave its certificate, in the stores and in the container, without
// its key, and every signature made for it would fail. The same pair again keeps the certificate.
DWORD MayReplace(const StoredKey& present, StoredKey* incoming) {
    // A pair without a certificate gives way to whatever comes.
    if (present.certificate.empty())
        return ERROR_SUCCESS;
    if (!SamePair(present.pkcs8, incoming->pkcs8))
        return static_cast<DWORD>(NTE_EXISTS);
    // This changes the caller's key: StoreKey writes a whole new entry, so a certificate not
    // carried over here would be lost with the old one. A certificate that comes with the incoming
    // pair wins over the present one.
    if (incoming->certificate.empty())
        incoming->certificate = present.certificate;
    return ERROR_SUCCESS;
}

// ---- Containers in this process's memory -----------------------------------------------------

struct VolatileContainer {
    ContainerScope scope;
    std::string name;
    // Below zero, which tells it from a database row id; StoreKey chooses memory or database by
    // this sign.
    sqlite3_int64 id;
    // At most one entry per keySpec, kept so by StoreKey.
    std::vector<StoredKey> keys;
    // Freeing a vector does not clear its memory, so the private keys are wiped first. Copies that
    // LoadContainer handed out are not reached from here.
    ~VolatileContainer() {
        for (StoredKey& key : keys)
            OPENSSL_cleanse(key.pkcs8.data(), key.pkcs8.size());
    }
};

struct Volatile {
    // Guards the list, the containers in it and lastId. It is not recursive, so a function that
    // locks it must not be called while it is held.
    std::mutex mutex;
    // Held by pointer, so a container keeps its address when the vector grows or closes a gap.
    std::vector<std::unique_ptr<VolatileContainer>> containers;
    // One countdown serves containers and keys: the first container gets -1, a key stored in it
    // -2, the next container -3. A number is not handed out twice, so an id kept after a deletion
    // finds nothing.
    sqlite3_int64 lastId = 0;  // counts down
};

Volatile& TheVolatile() {
    static Volatile* v = new Volatile;  // never destroyed: contexts may outlive static teardown
    return *v;
}

// Folds A to Z and leaves other bytes alone, as SQLite's NOCASE does, so a name matches in memory
// exactly when it would match in the tables: "Signer" equals "SIGNER", while accented letters in
// UTF-8 must agree byte for byte.
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Called with the mutex held.
VolatileContainer* FindVolatile(const ContainerScope& scope, const std::string& name) {
    for (auto& c : TheVolatile().containers) {
        if (c->scope.machine == scope.machine &&
            SameNameIgnoringCase(c->scope.provider, scope.provider) &&
            SameNameIgnoringCase(c->name, name))
            return c.get();
    }
    return nullptr;
}

// This one needs the mutex held as well, and the pointer is good only until it is released:
// another thread may then delete the container.
VolatileContainer* FindVolatile(sqlite3_int64 id) {
    for (auto& c : TheVolatile().containers) {
        if (c->id == id)
            return c.get();
    }
    return nullptr;
}

// ---- Rows read lately -----------------------------------------------------------------------

// When the database last changed, as far as this process can tell: another connection's
// commits move data_version, this connection's own changes move its change count.
struct DbStamp {
    // Both counters belong to one connection, so their values mean nothing when compared across
    // two.
    sqlite3* db = nullptr;
    // After a fork the child has the parent's kept rows and the same pointer value; the process id
    // keeps them from matching there.
    pid_t pid = 0;
    sqlite3_int64 dataVersion = 0;
    sqlite3_int64 ownChanges = 0;
    bool operator==(const DbStamp& o) const {
        return db == o.db && pid == o.pid && dataVersion == o.dataVersion &&
               ownChanges == o.ownChanges;
    }
};

// False when the database cannot be opened or its version read; LoadContainer then neither looks
// up kept rows nor keeps new ones.
bool StampNow(DbStamp* stamp) {
    stamp->db = UserDb();
    stamp->pid = getpid();
    if (stamp->db == nullptr || !DataVersion(stamp->db, &stamp->dataVersion))
        return false;
    // data_version does not move for this connection's own commits, hence the second counter. It
    // counts rows changed in any table, so an unrelated write also makes kept rows stale, which
    // costs one fresh read.
    stamp->ownChanges = sqlite3_total_changes64(stamp->db);
    return true;
}

// The rows of the containers read last, served again while the database is unchanged: every
// acquire reads its container, and a signature acquires two (the default one and the signer's),
// so this spares each of them its queries without ever serving rows another process replaced.
class RecentContainers {
  public:
    // On a miss the outputs are left as they were. On a hit the keys are copied under the lock, so
    // the caller's copy survives a later eviction.
    bool Find(const ContainerScope& scope, const std::string& name, const DbStamp& now,
              sqlite3_int64* id, std::vector<StoredKey>* keys) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : entries_) {
            if (!(e.stamp == now) || e.scope.machine != scope.machine ||
                !SameNameIgnoringCase(e.scope.provider, scope.provider) ||
                !SameNameIgnoringCase(e.name, name))
                continue;
            *id = e.id;
            *keys = e.keys;
            return true;
        }
        return false;
    }
    void Keep(const ContainerScope& scope, const std::string& name, const DbStamp& stamp,
              sqlite3_int64 id, const std::vector<StoredKey>& keys) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Rows read under another stamp can no longer be served, nor older rows of this one.
        for (auto it = entries_.begin(); it != entries_.end();)
            it = !(it->stamp == stamp) ||
                         (it->scope.machine == scope.machine &&
                          SameNameIgnoringCase(it->scope.provider, scope.provider) &&
                          SameNameIgnoringCase(it->name, name))
                     ? Drop(it)
                     : it + 1;
        // Entries stand in the order they were kept, so the first is the oldest: with eight
        // containers kept under one stamp, a ninth pushes out the first. A hit in Find does not
        // renew an entry's place.
        if (entries_.size() == kEntries)
            Drop(entries_.begin());
        entries_.push_back(Entry{scope, name, stamp, id, keys});
    }

  private:
    static constexpr size_t kEntries = 8;
    struct Entry {
        ContainerScope scope;
        std::string name;
        DbStamp stamp;
        sqlite3_int64 id;
        std::vector<StoredKey> keys;
    };
    // Wipes the private keys before the memory goes back to the heap, and returns the entry after
    // the erased one, from which Keep's loop goes on.
    std::vector<Entry>::iterator Drop(std::vector<Entry>::iterator it) {
        for (StoredKey& k : it->keys)
            OPENSSL_cleanse(k.pkcs8.data(), k.pkcs8.size());
        return entries_.erase(it);
    }
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

RecentContainers& Recent() {
    static auto* recent = new RecentContainers;  // outlives every static user
    return *recent;
}

}  // namespace

// Looks in this process's memory, then in the rows kept lately, then in the database, and answers
// NTE_BAD_KEYSET when none has the container. After a failure in the middle of the rows, keys may
// hold those read so far, and the caller must still wipe them.
DWORD LoadContainer(const ContainerScope& scope, const std::string& name, sqlite3_int64* id,
                    std::vector<StoredKey>* keys) {
    {
        // Released before the database is used. ListContainers takes this mutex inside a read
        // transaction, so holding it across one here would reverse that order.
        std::lock_guard<std::mutex> lock(TheVolatile().mutex);
        if (VolatileContainer* found = FindVolatile(scope, name)) {
            *keys = found->keys;
            *id = found->id;
            return ERROR_SUCCESS;
        }
    }
    // Stamped before reading: a change committed meanwhile moves the stamp past the rows kept.
    DbStamp stamp;
    // Without a stamp the read still goes ahead and reports the database's error itself.
    const bool stamped = StampNow(&stamp);
    if (stamped && Recent().Find(scope, name, stamp, id, keys))
        return ERROR_SUCCESS;
    DWORD loaded = Read([&](sqlite3* db) -> DWORD {
        // The container and its keys are read in one transaction, so a deletion by another process
        // cannot fall between the two queries.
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
            // The id StoreCertificate expects for this pair.
            key.rowId = rows.Int(0);
            key.keySpec = static_cast<DWORD>(rows.Int(1));
            key.algId = static_cast<ALG_ID>(rows.Int(2));
            key.exportable = rows.Int(3) != 0;
            size_t size = 0;
            const BYTE* data = rows.Blob(4, &size);
            // A pair whose wrapping key the keyring does not give is left out, as one that does
            // not decode is.
            if (data != nullptr && !UnwrapFromStorage(data, size, &key.pkcs8))
                key.pkcs8.clear();
            // SQLite's column pointers last until the next step, so the bytes are copied. A NULL
            // and a zero-length blob both give an empty certificate, which MayReplace reads as
            // uncertified.
            data = rows.Blob(5, &size);
            if (data != nullptr)
                key.certificate.assign(data, data + size);
            // A pair that could not be unwrapped still has its entry here, with pkcs8 empty and
            // its certificate in place, so callers must be ready for an entry without key bytes.
            keys->push_back(std::move(key));
        }
        // The loop ends on an error as well as on the last row; just SQLITE_DONE means the list is
        // whole.
        if (rc != SQLITE_DONE)
            return GetLastError();
        *id = found;
        return ERROR_SUCCESS;
    });
    // Failures are not kept, so a missing container is looked up again on the next call.
    if (loaded == ERROR_SUCCESS && stamped)
        Recent().Keep(scope, name, stamp, *id, *keys);
    return loaded;
}

DWORD CreateContainer(const ContainerScope& scope, const std::string& name, sqlite3_int64* id) {
    {
        // Names are unique across memory and database together: LoadContainer looks in memory
        // first, and a stored container of the same name would be hidden.
        std::lock_guard<std::mutex> lock(TheVolatile().mutex);
        if (FindVolatile(scope, name) != nullptr)
            return static_cast<DWORD>(NTE_EXISTS);
    }
    return Write([&](sqlite3* db) -> DWORD {
        // Looked up and inserted in one write transaction, so two processes cannot both find the
        // name free. The lookup gives NTE_EXISTS, where the UNIQUE rule alone would give a
        // constraint error.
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

DWORD DeleteContainer(const ContainerScope& scope, const std::string& name, sqlite3_int64* id) {
    {
        Volatile& v = TheVolatile();
        std::lock_guard<std::mutex> lock(v.mutex);
        // When the name is found in memory, the database is not touched.
        if (VolatileContainer* found = FindVolatile(scope, name)) {
            *id = found->id;
            for (auto it = v.containers.begin(); it != v.containers.end(); ++it) {
                if (it->get() == found) {
                    // Runs the destructor, which wipes the keys. The erase also invalidates the
                    // iterator, so the loop has to stop here.
                    v.containers.erase(it);
                    break;
                }
            }
            return ERROR_SUCCESS;
        }
    }
    return Write([&](sqlite3* db) -> DWORD {
        // A DELETE that matches no row succeeds, so the lookup is what tells a missing container,
        // and it gives the caller the id.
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

// Stored containers come first, in id order, then those in memory in the order they were made. A
// scope without containers gives an empty list and success.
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
        if (rc != SQLITE_DONE)
            return GetLastError();
        std::lock_guard<std::mutex> lock(TheVolatile().mutex);
        for (auto& c : TheVolatile().containers) {
            if (c->scope.machine == scope.machine &&
                SameNameIgnoringCase(c->scope.provider, scope.provider))
                names->push_back(c->name);
        }
        return ERROR_SUCCESS;
    });
}

// Changes the caller's key on success: rowId becomes the new entry's id, and certificate may be
// taken over from the pair it replaces. A certified slot refuses a different pair with NTE_EXISTS.
DWORD StoreKey(sqlite3_int64 containerId, StoredKey* key) {
    if (containerId < 0) {
        Volatile& v = TheVolatile();
        std::lock_guard<std::mutex> lock(v.mutex);
        VolatileContainer* found = FindVolatile(containerId);
        if (found == nullptr)
            return static_cast<DWORD>(NTE_BAD_KEYSET);
        for (auto it = found->keys.begin(); it != found->keys.end(); ++it) {
            if (it->keySpec != key->keySpec)
                continue;
            DWORD allowed = MayReplace(*it, key);
            if (allowed != ERROR_SUCCESS)
                return allowed;
            // Erasing would free these bytes without clearing them.
            OPENSSL_cleanse(it->pkcs8.data(), it->pkcs8.size());
            found->keys.erase(it);
            break;
        }
        // A replacement gets a new id too. If the pair with id -2 is replaced and the new one gets
        // -3, StoreCertificate with -2 then answers NTE_BAD_KEY and does not put the certificate
        // on the wrong pair.
        key->rowId = --v.lastId;
        found->keys.push_back(*key);
        return ERROR_SUCCESS;
    }
    // Wrapped before the write begins: the keyring may ask the user to unlock it, and other
    // processes need not wait for the answer. The database is opened first, since the wrapping
    // key is the one of the file it opens.
    if (UserDb() == nullptr)
        return GetLastError();
    Bytes stored;
    const DWORD wrapped = WrapForStorage(key->pkcs8, &stored);
    if (wrapped != ERROR_SUCCESS)
        return wrapped;
    return Write([&](sqlite3* db) -> DWORD {
        // The container may have been deleted by another process since the caller got its id, so
        // it is checked inside the transaction that writes.
        Statement exists(db, "SELECT 1 FROM key_containers WHERE id = ?");
        exists.Bind(1, containerId);
        int rc = exists.Step();
        if (rc == SQLITE_DONE)
            return NTE_BAD_KEYSET;
        if (rc != SQLITE_ROW)
            return GetLastError();
        Statement slot(db,
                       "SELECT private_key, certificate FROM container_keys "
                       "WHERE container_id = ? AND key_spec = ?");
        slot.Bind(1, containerId).Bind(2, static_cast<sqlite3_int64>(key->keySpec));
        rc = slot.Step();
        if (rc == SQLITE_ROW) {
            StoredKey present;
            size_t size = 0;
            const BYTE* data = slot.Blob(0, &size);
            // A pair this process cannot unwrap compares unequal: kept when certified.
            if (data != nullptr && !UnwrapFromStorage(data, size, &present.pkcs8))
                present.pkcs8.clear();
            data = slot.Blob(1, &size);
            if (data != nullptr)
                present.certificate.assign(data, data + size);
            DWORD allowed = MayReplace(present, key);
            // Wiped before the verdict is looked at, so the refusing path leaves no unwrapped key
            // behind either.
            OPENSSL_cleanse(present.pkcs8.data(), present.pkcs8.size());
            if (allowed != ERROR_SUCCESS)
                return allowed;
        } else if (rc != SQLITE_DONE) {
            return GetLastError();
        }
        // Replacing deletes the old row, its certificate included, and inserts another; what has
        // to survive must already be in key, which is why MayReplace runs first.
        Statement put(db,
                      "INSERT OR REPLACE INTO container_keys "
                      "(container_id, key_spec, alg_id, exportable, private_key, certificate) "
                      "VALUES (?, ?, ?, ?, ?, ?)");
        put.Bind(1, containerId)
            .Bind(2, static_cast<sqlite3_int64>(key->keySpec))
            .Bind(3, static_cast<sqlite3_int64>(key->algId))
            .Bind(4, key->exportable ? 1 : 0)
            .Bind(5, stored.data(), stored.size())
            .Bind(6, key->certificate.data(), key->certificate.size());
        if (!put.Run())
            return GetLastError();
        // Read inside the transaction, before another insert on this connection can change it. The
        // new row's id can differ from the replaced one's.
        key->rowId = sqlite3_last_insert_rowid(db);
        return ERROR_SUCCESS;
    });
}

DWORD StoreCertificate(sqlite3_int64 keyRowId, const Bytes& certificate) {
    if (keyRowId < 0) {
        std::lock_guard<std::mutex> lock(TheVolatile().mutex);
        // The id does not say which container holds the key, so the search covers them all; the
        // shared countdown keeps it from matching two keys.
        for (auto& c : TheVolatile().containers) {
            for (StoredKey& key : c->keys) {
                if (key.rowId == keyRowId) {
                    key.certificate = certificate;
                    return ERROR_SUCCESS;
                }
            }
        }
        return static_cast<DWORD>(NTE_BAD_KEY);
    }
    return Write([&](sqlite3* db) -> DWORD {
        Statement update(db, "UPDATE container_keys SET certificate = ? WHERE id = ?");
        update.Bind(1, certificate.data(), certificate.size()).Bind(2, keyRowId);
        if (!update.Run())
            return GetLastError();
        // An UPDATE that matches no row still succeeds in SQL, so the count tells whether the pair
        // is there: 1 when it is, 0 when it was deleted or replaced.
        return sqlite3_changes(db) == 1 ? ERROR_SUCCESS : static_cast<DWORD>(NTE_BAD_KEY);
    });
}

DWORD CreateVolatileContainer(const ContainerScope& scope, const std::string& name,
                              sqlite3_int64* id) {
    // A stored container of the name would hide behind this one.
    sqlite3_int64 stored = 0;
    std::vector<StoredKey> keys;
    // Called before the mutex is taken, because it locks the same one. It also looks in memory, so
    // success means the name is in use in either place.
    DWORD found = LoadContainer(scope, name, &stored, &keys);
    for (StoredKey& key : keys)
        OPENSSL_cleanse(key.pkcs8.data(), key.pkcs8.size());
    if (found == ERROR_SUCCESS)
        return static_cast<DWORD>(NTE_EXISTS);
    // NTE_BAD_KEYSET is the answer wanted here. Another error leaves open whether a stored
    // container has the name, so nothing is made.
    if (found != static_cast<DWORD>(NTE_BAD_KEYSET))
        return found;
    Volatile& v = TheVolatile();
    std::lock_guard<std::mutex> lock(v.mutex);
    // The mutex was free since LoadContainer looked, and another thread may have made the same
    // container in between.
    if (FindVolatile(scope, name) != nullptr)
        return static_cast<DWORD>(NTE_EXISTS);
    auto made = std::make_unique<VolatileContainer>();
    made->scope = scope;
    made->name = name;
    made->id = --v.lastId;
    *id = made->id;
    v.containers.push_back(std::move(made));
    return ERROR_SUCCESS;
}

}  // namespace quill::posix

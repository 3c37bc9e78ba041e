// System stores: the current user's stores, kept in the user's database (cert_store_db.h).
//
// A process keeps one copy of each store's certificates, parsed, that all its handles of that
// store share; opening a store reads the rows again only when the database changed since they
// were read (SQLite's data_version: any commit by another connection, so a change by another
// process is always seen). Every change is written through at once, one transaction each, and
// an add decides inside its transaction whether the certificate is already there, so racing
// processes neither lose a certificate nor store it twice.
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "cert_context.h"
#include "cert_hash.h"
#include "cert_store_db.h"

using quill::posix::InReadTransaction;
using quill::posix::InTransaction;
constexpr quill::posix::Sync kLazy = quill::posix::Sync::kLazy;
using quill::posix::Statement;

namespace quill::posix::cert {

namespace {

// What the process knows of one system store.
struct Contents {
    std::deque<std::shared_ptr<Entry>> entries;  // by row id, which is store order
    bool loaded = false;
    // Where and when the rows were read: they stand while the connection sees no other's commit.
    sqlite3* db = nullptr;
    pid_t pid = 0;
    sqlite3_int64 dataVersion = 0;

    // Index of the first entry whose row id is at least id.
    size_t LowerBound(int64_t id) const {
        auto it = std::lower_bound(
            entries.begin(), entries.end(), id,
            [](const std::shared_ptr<Entry>& e, int64_t v) { return e->rowId < v; });
        return static_cast<size_t>(it - entries.begin());
    }
    // The entry of row id, or nullptr.
    std::shared_ptr<Entry> Find(int64_t id) const {
        size_t i = LowerBound(id);
        return i < entries.size() && entries[i]->rowId == id ? entries[i] : nullptr;
    }
    // Puts e in its place by row id, in place of an entry of the same row (which leaves).
    void Put(std::shared_ptr<Entry> e) {
        size_t i = LowerBound(e->rowId);
        if (i < entries.size() && entries[i]->rowId == e->rowId) {
            if (entries[i] != e) {
                entries[i]->inStore = false;
                entries[i]->rowId = 0;
                entries[i] = std::move(e);
            }
            return;
        }
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(i), std::move(e));
    }
    void Erase(int64_t id) {
        size_t i = LowerBound(id);
        if (i < entries.size() && entries[i]->rowId == id) {
            entries[i]->inStore = false;
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
};

std::map<std::string, std::shared_ptr<Contents>>& AllContents() {
    static auto* all = new std::map<std::string, std::shared_ptr<Contents>>();
    return *all;
}

std::shared_ptr<Entry> NewEntry(std::shared_ptr<const CertData> cert, Props props, int64_t id) {
    auto e = std::make_shared<Entry>();
    e->cert = std::move(cert);
    e->props = std::move(props);
    e->rowId = id;
    e->seq = static_cast<uint64_t>(id);
    e->inStore = true;
    return e;
}

bool IsCurrent(const Contents& c) {
    sqlite3* db = quill::posix::UserDb();
    sqlite3_int64 version = 0;
    return c.loaded && db != nullptr && c.db == db && c.pid == getpid() &&
           quill::posix::DataVersion(db, &version) && version == c.dataVersion;
}

// Reads the store's rows. Entries of rows that are unchanged are kept as they are (with their
// contexts' identity); a row that is no certificate is left out.
bool Load(const std::string& key, Contents* c) {
    std::deque<std::shared_ptr<Entry>> entries;
    sqlite3_int64 version = 0;
    sqlite3* used = nullptr;
    bool ok = InReadTransaction([&](sqlite3* db) {
        used = db;
        if (!quill::posix::DataVersion(db, &version))
            return false;
        Statement st(
            db, "SELECT id, encoded, props FROM cert_store_certs WHERE store = ?1 ORDER BY id");
        st.Bind(1, key);
        size_t old = 0;
        int rc;
        while ((rc = st.Step()) == SQLITE_ROW) {
            int64_t id = st.Int(0);
            size_t size = 0, propSize = 0;
            const BYTE* data = st.Blob(1, &size);
            const BYTE* propBytes = st.Blob(2, &propSize);
            Props props;
            if (!ParseProps(propBytes, propSize, &props))
                props.clear();
            while (old < c->entries.size() && c->entries[old]->rowId < id)
                ++old;
            if (old < c->entries.size() && c->entries[old]->rowId == id) {
                const std::vector<uint8_t>& had = c->entries[old]->cert->encoded;
                if (had.size() == size && std::equal(had.begin(), had.end(), data)) {
                    c->entries[old]->props = std::move(props);
                    entries.push_back(c->entries[old]);
                    continue;
                }
            }
            std::shared_ptr<const CertData> cert = CertData::Parse(data, size);
            if (cert != nullptr)
                entries.push_back(NewEntry(std::move(cert), std::move(props), id));
        }
        return rc == SQLITE_DONE;
    });
    if (!ok)
        return false;
    // Entries whose rows are gone (or changed) leave the store; their holders keep them.
    size_t kept = 0;
    for (auto& e : c->entries) {
        if (kept < entries.size() && entries[kept] == e) {
            ++kept;
            continue;
        }
        e->inStore = false;
    }
    c->entries.swap(entries);
    c->loaded = true;
    c->db = used;
    c->pid = getpid();
    c->dataVersion = version;
    return true;
}

class SystemStore final : public Store {
  public:
    SystemStore(std::string key, std::shared_ptr<Contents> contents, bool readOnly)
        : key_(std::move(key)), contents_(std::move(contents)), readOnly_(readOnly) {}

    std::shared_ptr<Entry> Add(std::shared_ptr<const CertData> cert, Props props,
                               DWORD disposition) override {
        if (readOnly_) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // The database keeps one row per certificate (as Windows' stores key theirs by hash):
        // adding one that is there always replaces it.
        if (disposition == CERT_STORE_ADD_ALWAYS)
            disposition = CERT_STORE_ADD_REPLACE_EXISTING;
        const std::vector<uint8_t>& encoded = cert->encoded;
        std::vector<uint8_t> hash = Sha1(encoded);
        const der::Span& serial = cert->parsed.serial;
        AddAction action = AddAction::kInsert;
        int64_t id = 0;
        bool ok = InTransaction(
            [&](sqlite3* db) {
                Statement find(
                    db, "SELECT id, props FROM cert_store_certs WHERE store = ?1 AND hash = ?2");
                find.Bind(1, key_).Bind(2, hash.data(), hash.size());
                int rc = find.Step();
                if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                    return false;
                Props stored;
                if (rc == SQLITE_ROW) {
                    id = find.Int(0);
                    size_t size = 0;
                    const BYTE* blob = find.Blob(1, &size);
                    if (!ParseProps(blob, size, &stored))
                        stored.clear();
                }
                action = DecideAdd(disposition, rc == SQLITE_ROW);
                switch (action) {
                    case AddAction::kRefuse:
                        SetLastError(static_cast<DWORD>(CRYPT_E_EXISTS));
                        return false;
                    case AddAction::kUseExisting: {
                        // The stored certificate stays; properties it lacks come from the new one.
                        Props merged = stored;
                        for (auto& kv : props)
                            merged.insert(std::move(kv));
                        props = std::move(merged);
                        return props == stored || WriteProps(db, id, props);
                    }
                    case AddAction::kReplaceInherit:
                        for (const auto& kv : stored)
                            props.insert(kv);
                        [[fallthrough]];
                    case AddAction::kReplace: {
                        std::vector<uint8_t> blob = SerializeProps(props);
                        Statement st(
                            db,
                            "UPDATE cert_store_certs SET encoded = ?1, props = ?2 WHERE id = ?3");
                        st.Bind(1, encoded.data(), encoded.size())
                            .Bind(2, blob.data(), blob.size());
                        return st.Bind(3, static_cast<sqlite3_int64>(id)).Run();
                    }
                    case AddAction::kInsert: {
                        std::vector<uint8_t> blob = SerializeProps(props);
                        Statement st(
                            db,
                            "INSERT INTO cert_store_certs (store, encoded, props, hash, serial)"
                            " VALUES (?1, ?2, ?3, ?4, ?5)");
                        st.Bind(1, key_).Bind(2, encoded.data(), encoded.size());
                        st.Bind(3, blob.data(), blob.size()).Bind(4, hash.data(), hash.size());
                        st.Bind(5, serial.data, serial.size);
                        if (!st.Run())
                            return false;
                        id = sqlite3_last_insert_rowid(db);
                        return true;
                    }
                }
                return false;
            },
            kLazy);
        if (!ok)
            return nullptr;
        Contents& c = *contents_;
        if (action == AddAction::kUseExisting) {
            std::shared_ptr<Entry> existing = c.Find(id);
            if (existing != nullptr) {
                existing->props = std::move(props);
                return existing;
            }
        }
        // A replaced certificate's holders keep the old entry, which no longer reaches the row.
        std::shared_ptr<Entry> e = NewEntry(std::move(cert), std::move(props), id);
        c.Put(e);
        return e;
    }

    std::shared_ptr<Entry> Next(const Entry* prev) override {
        const auto& entries = contents_->entries;
        size_t next = 0;
        if (prev != nullptr) {
            if (hint_ < entries.size() && entries[hint_].get() == prev)
                next = hint_ + 1;
            else
                next = contents_->LowerBound(static_cast<int64_t>(prev->seq) + 1);
        }
        if (next >= entries.size())
            return nullptr;
        hint_ = next;
        return entries[next];
    }

    bool Remove(Entry& entry) override {
        if (entry.rowId == 0)
            return true;
        if (readOnly_) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        int64_t id = entry.rowId;
        bool ok = InTransaction(
            [&](sqlite3* db) {
                Statement st(db, "DELETE FROM cert_store_certs WHERE id = ?1");
                return st.Bind(1, static_cast<sqlite3_int64>(id)).Run();
            },
            kLazy);
        if (!ok)
            return false;
        contents_->Erase(id);
        entry.rowId = 0;
        entry.inStore = false;
        return true;
    }

    bool SetProps(Entry& entry, Props props) override {
        if (entry.rowId == 0) {
            entry.props = std::move(props);
            return true;
        }
        if (readOnly_) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        int64_t id = entry.rowId;
        if (!InTransaction([&](sqlite3* db) { return WriteProps(db, id, props); }, kLazy))
            return false;
        // An entry read again since this one was handed out is the same certificate.
        std::shared_ptr<Entry> current = contents_->Find(id);
        if (current != nullptr && current.get() != &entry)
            current->props = props;
        entry.props = std::move(props);
        return true;
    }

    std::shared_ptr<Entry> FindSerial(const std::vector<uint8_t>& serial,
                                      const Entry* prev) override {
        std::vector<int64_t> ids;
        sqlite3_int64 after = prev != nullptr ? static_cast<sqlite3_int64>(prev->seq) : 0;
        bool ok = InReadTransaction([&](sqlite3* db) {
            Statement st(db,
                         "SELECT id FROM cert_store_certs WHERE store = ?1 AND serial = ?2"
                         " AND id > ?3 ORDER BY id");
            st.Bind(1, key_).Bind(2, serial.data(), serial.size()).Bind(3, after);
            int rc;
            while ((rc = st.Step()) == SQLITE_ROW)
                ids.push_back(st.Int(0));
            return rc == SQLITE_DONE;
        });
        if (!ok)
            return nullptr;
        // The first that this process's copy holds: what a walk of the store would reach first.
        for (int64_t id : ids)
            if (std::shared_ptr<Entry> e = contents_->Find(id))
                return e;
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    }

    bool Resync() override { return Load(key_, contents_.get()); }

    void Closed() override {}

  private:
    static bool WriteProps(sqlite3* db, int64_t id, const Props& props) {
        std::vector<uint8_t> blob = SerializeProps(props);
        Statement st(db, "UPDATE cert_store_certs SET props = ?1 WHERE id = ?2");
        st.Bind(1, blob.data(), blob.size()).Bind(2, static_cast<sqlite3_int64>(id));
        return st.Run();
    }

    std::string key_;
    std::shared_ptr<Contents> contents_;
    bool readOnly_;
    size_t hint_ = 0;  // index of the entry Next gave last
};

}  // namespace

Store* OpenSystemStore(const std::wstring& name, bool readOnly) {
    if (!EnsureStoreSchema())
        return nullptr;
    std::string key = StoreKey(name);
    std::shared_ptr<Contents>& contents = AllContents()[key];
    if (contents == nullptr)
        contents = std::make_shared<Contents>();
    if (!IsCurrent(*contents) && !Load(key, contents.get()))
        return nullptr;
    return new SystemStore(std::move(key), contents, readOnly);
}

bool DeleteSystemStore(const std::wstring& name) {
    if (!EnsureStoreSchema())
        return false;
    std::string key = StoreKey(name);
    bool ok = InTransaction(
        [&](sqlite3* db) {
            Statement st(db, "DELETE FROM cert_store_certs WHERE store = ?1");
            st.Bind(1, key);
            return st.Run();
        },
        kLazy);
    auto it = AllContents().find(key);
    if (ok && it != AllContents().end()) {
        for (auto& e : it->second->entries) {
            e->inStore = false;
            e->rowId = 0;
        }
        it->second->entries.clear();
    }
    return ok;
}

}  // namespace quill::posix::cert

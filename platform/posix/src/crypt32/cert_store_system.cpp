// System stores: the current user's stores, kept in the user's database (cert_store_db.h).
//
// Opening a store reads nothing: a walk reads the rows as it goes, a few at a time, and a lookup
// by serial number reads the rows the index names, so what a process pays does not grow with the
// store and it holds only the certificates it was handed (one entry per row, shared by all its
// handles while held). Rows are read as they are now, so a change by another process is seen by
// the next read. Every change is written through at once, one transaction each, and an add
// decides inside its transaction whether the certificate is already there, so racing processes
// neither lose a certificate nor store it twice.

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>

#include "cert_context.h"
#include "cert_hash.h"
#include "cert_store_db.h"

using quill::posix::InTransaction;
constexpr quill::posix::Sync kLazy = quill::posix::Sync::kLazy;
using quill::posix::Statement;

namespace quill::posix::cert {

namespace {

// How many rows a walk reads at a time: one query serves that many steps, and no more than that
// many certificates that nobody asked for are held.
constexpr int kRowsAhead = 128;

// What the process holds of one system store: the entries that some context, walk or lookup
// holds, by row id, so that a row always comes back as the same entry (and so the same context)
// while one is held; nothing else. The rows themselves are read when they are asked for.
struct Contents {
    std::unordered_map<int64_t, std::weak_ptr<Entry>> live;
    size_t pruneAt = 64;  // the map's size at which entries no longer held are dropped
    // Bumped by every change this process makes to the store, so read-ahead rows from before
    // the change are read again.
    uint64_t generation = 0;

    std::shared_ptr<Entry> Live(int64_t id) const {
        auto it = live.find(id);
        return it != live.end() ? it->second.lock() : nullptr;
    }
    void Keep(const std::shared_ptr<Entry>& e) {
        live[e->rowId] = e;
        if (live.size() < pruneAt)
            return;
        for (auto it = live.begin(); it != live.end();)
            it = it->second.expired() ? live.erase(it) : std::next(it);
        pruneAt = std::max<size_t>(64, 2 * live.size());
    }
    // The entry stands for its row no longer (deleted, or replaced by another certificate).
    void Drop(Entry& e) {
        auto it = live.find(e.rowId);
        if (it != live.end() && it->second.lock().get() == &e)
            live.erase(it);
        e.inStore = false;
        e.rowId = 0;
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

// The entry of a row as read: the one held for the row when it is the same certificate (with the
// row's properties, which are the latest), else a new one; nullptr for a row that is no
// certificate (left out, as if absent).
std::shared_ptr<Entry> EntryOfRow(Contents& c, Statement& st) {
    const int64_t id = st.Int(0);
    size_t size = 0, propSize = 0;
    const BYTE* data = st.Blob(1, &size);
    const BYTE* propBytes = st.Blob(2, &propSize);
    Props props;
    if (!ParseProps(propBytes, propSize, &props))
        props.clear();
    std::shared_ptr<Entry> held = c.Live(id);
    if (held != nullptr) {
        const std::vector<uint8_t>& had = held->cert->encoded;
        if (had.size() == size && std::equal(had.begin(), had.end(), data)) {
            held->props = std::move(props);
            return held;
        }
        c.Drop(*held);  // another process put another certificate in the row
    }
    std::shared_ptr<const CertData> cert = CertData::Parse(data, size);
    if (cert == nullptr)
        return nullptr;
    std::shared_ptr<Entry> e = NewEntry(std::move(cert), std::move(props), id);
    c.Keep(e);
    return e;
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
        ++c.generation;
        std::shared_ptr<Entry> existing = c.Live(id);
        if (action == AddAction::kUseExisting && existing != nullptr) {
            existing->props = std::move(props);
            return existing;
        }
        // A replaced certificate's holders keep the old entry, which no longer reaches the row.
        if (existing != nullptr)
            c.Drop(*existing);
        std::shared_ptr<Entry> e = NewEntry(std::move(cert), std::move(props), id);
        c.Keep(e);
        return e;
    }

    std::shared_ptr<Entry> Next(const Entry* prev) override {
        const int64_t after = prev != nullptr ? static_cast<int64_t>(prev->seq) : 0;
        // The rows read ahead serve while they follow on from prev and this process changed
        // nothing since they were read.
        if (aheadGeneration_ == contents_->generation && aheadAfter_ == after &&
            aheadNext_ < ahead_.size()) {
            std::shared_ptr<Entry> e = ahead_[aheadNext_++];
            aheadAfter_ = static_cast<int64_t>(e->seq);
            return e;
        }
        ahead_.clear();
        aheadNext_ = 0;
        for (int64_t from = after;;) {
            bool more = false;
            if (!ReadAhead(from, &more))
                return nullptr;
            if (!ahead_.empty() || !more)
                break;
            from = lastRead_;  // a whole batch of rows that are no certificates: on past them
        }
        if (ahead_.empty()) {
            SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
            return nullptr;
        }
        aheadGeneration_ = contents_->generation;
        std::shared_ptr<Entry> e = ahead_[aheadNext_++];
        aheadAfter_ = static_cast<int64_t>(e->seq);
        return e;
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
        ++contents_->generation;
        contents_->Drop(entry);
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
        entry.props = std::move(props);
        return true;
    }

    std::shared_ptr<Entry> FindSerial(const std::vector<uint8_t>& serial,
                                      const Entry* prev) override {
        const sqlite3_int64 after = prev != nullptr ? static_cast<sqlite3_int64>(prev->seq) : 0;
        std::shared_ptr<Entry> found;
        auto lock = quill::posix::LockUserDb();
        sqlite3* db = quill::posix::UserDb();
        if (db == nullptr)
            return nullptr;
        Statement st(db,
                     "SELECT id, encoded, props FROM cert_store_certs WHERE store = ?1"
                     " AND serial = ?2 AND id > ?3 ORDER BY id");
        st.Bind(1, key_).Bind(2, serial.data(), serial.size()).Bind(3, after);
        int rc = SQLITE_DONE;
        // The first row that is a certificate: what a walk of the store would reach first.
        while (found == nullptr && (rc = st.Step()) == SQLITE_ROW)
            found = EntryOfRow(*contents_, st);
        if (found != nullptr)
            return found;
        if (rc != SQLITE_DONE)
            return nullptr;  // the statement set the last error
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    }

    bool Resync() override {
        ahead_.clear();
        aheadNext_ = 0;
        return quill::posix::UserDb() != nullptr;
    }

    void Closed() override {}

  private:
    static bool WriteProps(sqlite3* db, int64_t id, const Props& props) {
        std::vector<uint8_t> blob = SerializeProps(props);
        Statement st(db, "UPDATE cert_store_certs SET props = ?1 WHERE id = ?2");
        st.Bind(1, blob.data(), blob.size()).Bind(2, static_cast<sqlite3_int64>(id));
        return st.Run();
    }

    // Reads up to kRowsAhead rows after row id `after` into ahead_ (those that are
    // certificates); *more when there may be rows after them.
    bool ReadAhead(int64_t after, bool* more) {
        auto lock = quill::posix::LockUserDb();
        sqlite3* db = quill::posix::UserDb();
        if (db == nullptr)
            return false;
        Statement st(db,
                     "SELECT id, encoded, props FROM cert_store_certs WHERE store = ?1"
                     " AND id > ?2 ORDER BY id LIMIT ?3");
        st.Bind(1, key_).Bind(2, static_cast<sqlite3_int64>(after));
        st.Bind(3, static_cast<sqlite3_int64>(kRowsAhead));
        int rc, rows = 0;
        while ((rc = st.Step()) == SQLITE_ROW) {
            ++rows;
            lastRead_ = st.Int(0);
            if (std::shared_ptr<Entry> e = EntryOfRow(*contents_, st))
                ahead_.push_back(std::move(e));
        }
        *more = rows == kRowsAhead;
        return rc == SQLITE_DONE;
    }

    std::string key_;
    std::shared_ptr<Contents> contents_;
    bool readOnly_;
    // Rows read ahead for a walk, in store order: ahead_[aheadNext_] follows the row aheadAfter_,
    // while the store's generation is aheadGeneration_.
    std::vector<std::shared_ptr<Entry>> ahead_;
    size_t aheadNext_ = 0;
    int64_t aheadAfter_ = -1;
    uint64_t aheadGeneration_ = 0;
    int64_t lastRead_ = 0;  // the last row ReadAhead saw
};

}  // namespace

Store* OpenSystemStore(const std::wstring& name, bool readOnly, bool mustExist) {
    if (!EnsureStoreSchema())
        return nullptr;
    std::string key = StoreKey(name);
    if (mustExist) {
        bool exists = false;
        if (!SystemStoreExists(key, &exists))
            return nullptr;
        if (!exists) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
    } else if (!RecordSystemStore(key)) {
        return nullptr;
    }
    std::shared_ptr<Contents>& contents = AllContents()[key];
    if (contents == nullptr)
        contents = std::make_shared<Contents>();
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
            return st.Run() && ForgetSystemStore(db, key);
        },
        kLazy);
    auto it = AllContents().find(key);
    if (ok && it != AllContents().end()) {
        Contents& c = *it->second;
        ++c.generation;
        for (auto& [id, weak] : c.live)
            if (std::shared_ptr<Entry> e = weak.lock()) {
                e->inStore = false;
                e->rowId = 0;
            }
        c.live.clear();
    }
    return ok;
}

}  // namespace quill::posix::cert

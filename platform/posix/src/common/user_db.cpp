// The user's database file and its one connection per process.
#include "user_db.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "home_folder.h"

namespace quill::posix {
namespace {

constexpr int kBusyTimeoutMs = 30000;

std::recursive_mutex g_dbMutex;
sqlite3* g_db = nullptr;
pid_t g_dbPid = 0;
// The file g_db has open: its path and identity when it was opened. A file put in its place
// later (a backup restored with mv, a sync tool's rename) has another inode.
std::string g_dbPath;
dev_t g_dbDevice = 0;
ino_t g_dbInode = 0;
// Counts the connections this process opened; DataVersion() carries it, so that what was read
// through an earlier connection is never taken as current for a later one.
sqlite3_int64 g_generation = 0;
std::set<const char*> g_schemas;  // areas whose tables exist on g_db
// Prepared statements of g_db that no Statement holds, by SQL text: preparing costs more than
// running most of this layer's statements, and a key container is read on every acquire.
// Handed to one Statement at a time; bounded; forgotten with g_db.
constexpr size_t kMaxIdleStatements = 64;
std::map<std::string, sqlite3_stmt*> g_idleStatements;
thread_local int t_transactionDepth = 0;

std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return home;
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/";
}

std::string DataDirectory() {
    const char* explicitHome = std::getenv("QUILLMARK_HOME");
    if (explicitHome != nullptr && *explicitHome != '\0')
        return explicitHome;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg == '/')
        return std::string(xdg) + "/quillmark";
    return HomeDirectory() + "/.local/share/quillmark";
}

// Creates the file 0600 before SQLite opens it, so it never exists with the umask's mode.
bool PrepareFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && (st.st_mode & 077) != 0)
        ok = fchmod(fd, 0600) == 0;
    close(fd);
    return ok;
}

// Switching a new file to WAL needs the file to itself for a moment, and SQLite answers busy at
// once, without its busy handler, while another process holds it (several processes opening a new
// database together): ask again for as long as the busy timeout would have waited.
bool UseWal(sqlite3* db) {
    constexpr int kRetryMs = 5;
    for (int waited = 0;; waited += kRetryMs) {
        int rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        int primary = rc & 0xff;
        if (rc == SQLITE_OK)
            return true;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || waited >= kBusyTimeoutMs) {
            SetLastError(DbError(rc));
            return false;
        }
        usleep(kRetryMs * 1000);
    }
}

// Says once per process why the database is refused, on standard error: the user has to act,
// and the layer has no other channel to them.
void Refuse(const std::string& problem) {
    static bool said = false;
    if (!said) {
        std::fprintf(stderr, "quillmark: %s\n", problem.c_str());
        std::fflush(stderr);
    }
    said = true;
    SetLastError(ERROR_ACCESS_DENIED);
}

// Whether the file under g_dbPath is still the one g_db has open.
bool StillTheOpenFile() {
    struct stat st;
    return stat(g_dbPath.c_str(), &st) == 0 && st.st_dev == g_dbDevice && st.st_ino == g_dbInode;
}

// Lets go of g_db, whose file is no longer the one under its path. Its -wal file still is: SQLite
// leaves it behind when it closes a file that was moved, and the file now under the path would
// take its pages for its own. So the pages go into the old file first and the -wal is emptied;
// then the statements are finalized and the connection closed.
void CloseReplacedDb() {
    sqlite3_wal_checkpoint_v2(g_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    for (auto& idle : g_idleStatements)
        sqlite3_finalize(idle.second);
    g_idleStatements.clear();
    g_schemas.clear();
    sqlite3_close_v2(g_db);
    g_db = nullptr;
}

sqlite3* OpenDb() {
    // The folder's real path: SQLite opens nothing through a symbolic link (SQLITE_OPEN_NOFOLLOW),
    // so a link anywhere above it is resolved here, once, and the result checked.
    std::string dir, problem;
    if (!PrepareDataFolder(DataDirectory(), &dir, &problem)) {
        Refuse(problem);
        return nullptr;
    }
    std::string path = dir + "/user.db";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (!CheckDataFile(path + suffix, &problem)) {
            Refuse(problem);
            return nullptr;
        }
    }
    if (!PrepareFile(path)) {
        SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
                                                       : ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        SetLastError(DbError(rc));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    // A page cache of 32 MiB (SQLite's default is 2000 KiB): a store is read whole when it opens,
    // and one that outgrew the cache was read from the file again on every open. The cache grows
    // only as pages are read.
    // secure_delete: the pages a deleted or replaced key pair leaves are overwritten with zeros.
    if (!DbExec(
            db,
            "PRAGMA foreign_keys = ON; PRAGMA cache_size = -32768; PRAGMA secure_delete = ON;") ||
        !UseWal(db)) {
        sqlite3_close(db);
        return nullptr;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        sqlite3_close(db);
        return nullptr;
    }
    g_dbPath = path;
    g_dbDevice = st.st_dev;
    g_dbInode = st.st_ino;
    ++g_generation;
    return db;
}

}  // namespace

std::string UserDbPath() {
    return DataDirectory() + "/user.db";
}

std::string OpenUserDbPath() {
    auto lock = LockUserDb();
    return g_db != nullptr && g_dbPid == getpid() ? g_dbPath : std::string();
}

std::unique_lock<std::recursive_mutex> LockUserDb() {
    return std::unique_lock<std::recursive_mutex>(g_dbMutex);
}

sqlite3* UserDb() {
    auto lock = LockUserDb();
    if (g_db != nullptr && g_dbPid != getpid()) {
        // Inherited across fork(): the parent's connection is left untouched, never closed here.
        g_db = nullptr;
        g_schemas.clear();
        g_idleStatements.clear();
    }
    // Between transactions, a database file replaced under its path is let go of and the new
    // one opened: reading on in the old one would bring back rows the user replaced, and what is
    // written there would be lost.
    if (g_db != nullptr && t_transactionDepth == 0 && !StillTheOpenFile())
        CloseReplacedDb();
    if (g_db == nullptr) {
        g_db = OpenDb();
        g_dbPid = getpid();
    }
    return g_db;
}

DWORD DbError(int sqliteResult) {
    switch (sqliteResult & 0xff) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_INVALID_DATA;
        case SQLITE_IOERR:
            return ERROR_WRITE_FAULT;
        default:
            return ERROR_INTERNAL_ERROR;
    }
}

bool DbExec(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        SetLastError(DbError(rc));
    return rc == SQLITE_OK;
}

namespace {

// Creates an area's tables once per open database: create(db) runs only while tag is not known.
template <typename Create>
bool EnsureSchemaWith(const char* tag, Create create) {
    auto lock = LockUserDb();
    sqlite3* db = UserDb();
    if (db == nullptr)
        return false;
    if (g_schemas.count(tag) != 0)
        return true;
    if (!create(db))
        return false;
    // Inside a transaction the tables exist only once it commits; check again next time.
    if (t_transactionDepth == 0)
        g_schemas.insert(tag);
    return true;
}

}  // namespace

bool EnsureSchema(const char* tag, const char* sql) {
    return EnsureSchemaWith(tag, [sql](sqlite3* db) { return DbExec(db, sql); });
}

bool EnsureSchema(const char* tag, bool (*create)(sqlite3* db)) {
    return EnsureSchemaWith(tag, create);
}

bool DataVersion(sqlite3* db, sqlite3_int64* version) {
    auto lock = LockUserDb();
    Statement st(db, "PRAGMA data_version");
    if (st.Step() != SQLITE_ROW)
        return false;
    *version = st.Int(0) + (g_generation << 40);
    return true;
}

Statement::Statement(sqlite3* db, const char* sql) {
    auto lock = LockUserDb();
    if (db != nullptr && db == g_db) {
        auto idle = g_idleStatements.find(sql);
        if (idle != g_idleStatements.end()) {
            stmt_ = idle->second;
            g_idleStatements.erase(idle);
            return;
        }
    }
    int rc = db != nullptr
                 ? sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr)
                 : SQLITE_MISUSE;
    if (rc != SQLITE_OK) {
        SetLastError(DbError(rc));
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Statement::~Statement() {
    if (stmt_ == nullptr)
        return;
    auto lock = LockUserDb();
    // Reset, it holds no snapshot or lock and no bound data (names, key material) any more.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (sqlite3_db_handle(stmt_) == g_db && g_idleStatements.size() < kMaxIdleStatements &&
        g_idleStatements.emplace(sqlite3_sql(stmt_), stmt_).second)
        return;
    sqlite3_finalize(stmt_);
}

Statement& Statement::Bind(int index, const std::string& text) {
    if (stmt_ != nullptr &&
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        bindFailed_ = true;
    return *this;
}

Statement& Statement::Bind(int index, const void* data, size_t size) {
    if (stmt_ == nullptr)
        return *this;
    int rc = size == 0 ? sqlite3_bind_null(stmt_, index)
                       : sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        bindFailed_ = true;
    return *this;
}

Statement& Statement::Bind(int index, sqlite3_int64 value) {
    if (stmt_ != nullptr && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        bindFailed_ = true;
    return *this;
}

int Statement::Step() {
    if (stmt_ == nullptr || bindFailed_) {
        SetLastError(ERROR_INTERNAL_ERROR);
        return SQLITE_MISUSE;
    }
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        SetLastError(DbError(rc));
    return rc;
}

void Statement::Reset() {
    if (stmt_ == nullptr)
        return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bindFailed_ = false;
}

std::string Statement::Text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
}

const BYTE* Statement::Blob(int column, size_t* size) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    *size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
    return static_cast<const BYTE*>(data);
}

namespace detail {

TransactionScope::TransactionScope(bool write, Sync sync) : lock_(g_dbMutex), write_(write) {
    sqlite3* db = UserDb();
    if (db == nullptr)
        return;
    nested_ = t_transactionDepth > 0;
    if (!nested_ && sync == Sync::kLazy) {
        // The setting is the connection's: the commit of this transaction alone goes unsynced.
        Statement st(db, "PRAGMA synchronous");
        if (st.Step() == SQLITE_ROW && DbExec(db, "PRAGMA synchronous = NORMAL"))
            restoreSync_ = static_cast<int>(st.Int(0));
    }
    // SQLite rolls a whole transaction back on some errors (a full disk): a savepoint begun after
    // that would be a transaction of its own, and its release would commit what the outer one
    // was to leave out.
    if (nested_ && sqlite3_get_autocommit(db) != 0) {
        SetLastError(ERROR_WRITE_FAULT);
        return;
    }
    const char* begin = nested_ ? "SAVEPOINT quill_nested" : write ? "BEGIN IMMEDIATE" : "BEGIN";
    if (!DbExec(db, begin)) {
        DWORD error = GetLastError();
        if (restoreSync_ >= 0)
            sqlite3_exec(db, ("PRAGMA synchronous = " + std::to_string(restoreSync_)).c_str(),
                         nullptr, nullptr, nullptr);
        restoreSync_ = -1;
        SetLastError(error);
        return;
    }
    db_ = db;
    ++t_transactionDepth;
}

void TransactionScope::RestoreSync() {
    if (restoreSync_ < 0)
        return;
    sqlite3_exec(db_, ("PRAGMA synchronous = " + std::to_string(restoreSync_)).c_str(), nullptr,
                 nullptr, nullptr);
    restoreSync_ = -1;
}

TransactionScope::~TransactionScope() {
    if (db_ == nullptr || done_)
        return;
    // Keep the failing call's last error; the rollback itself cannot fail in a way that matters.
    DWORD error = GetLastError();
    if (nested_) {
        sqlite3_exec(db_, "ROLLBACK TO quill_nested; RELEASE quill_nested", nullptr, nullptr,
                     nullptr);
    } else {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        // What this process read and kept of rows the transaction wrote (its stores' contents)
        // is read again.
        if (write_)
            ++g_generation;
    }
    --t_transactionDepth;
    RestoreSync();
    SetLastError(error);
}

bool TransactionScope::Commit() {
    if (db_ == nullptr || done_)
        return false;
    // A file put in place of the database while this transaction ran does not get its change;
    // the destructor rolls it back, and the next transaction opens the new file.
    if (!nested_ && write_ && !StillTheOpenFile()) {
        std::fprintf(stderr,
                     "quillmark: %s was replaced while a change to it was being made; the change "
                     "was not written\n",
                     g_dbPath.c_str());
        std::fflush(stderr);
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    if (sqlite3_get_autocommit(db_) != 0) {
        SetLastError(ERROR_WRITE_FAULT);  // rolled back by SQLite on an earlier error
        return false;
    }
    if (!DbExec(db_, nested_ ? "RELEASE quill_nested" : "COMMIT"))
        return false;
    done_ = true;
    --t_transactionDepth;
    RestoreSync();
    return true;
}

}  // namespace detail
}  // namespace quill::posix

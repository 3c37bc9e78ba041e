// The user's database: one SQLite file per user that holds the key containers and the certificate
// stores of this layer.
//
//   Where:   $QUILLMARK_HOME/user.db; QUILLMARK_HOME defaults to $XDG_DATA_HOME/quillmark, else
//            ~/.local/share/quillmark. The path is read from the environment at first use. A
//            directory the layer creates gets mode 0700; the file is created 0600 and tightened to
//            0600 if it was wider (SQLite gives its journal files the same mode).
//            The folder is resolved and checked first (home_folder.h); a folder another user
//            owns or may write to is refused with ERROR_ACCESS_DENIED.
//   When:    opened once per process, at the first UserDb() call. A process forked after that
//            opens a connection of its own (SQLite connections must not cross fork()). When
//            the file under the path is no longer the one open (another file renamed over it,
//            or it was removed), the next transaction opens the file under the path; a write
//            transaction that finds its file replaced at commit is rolled back
//            (ERROR_WRITE_FAULT).
//   Writes:  every change runs inside InTransaction(), which takes BEGIN IMMEDIATE with a busy
//            timeout, so writers in several processes queue instead of failing or losing rows.
//            Nested calls become savepoints of the outer transaction.
//   Reads:   InReadTransaction() gives a consistent snapshot for reads of several statements;
//            a single statement may run under LockUserDb() alone.
//   Tables:  each area creates its own with CREATE TABLE IF NOT EXISTS (see EnsureSchema()).
//   Errors:  a database failure sets the thread's last error (DbError()) and the call fails.
//
// Text and blobs are always bound as parameters (Statement::Bind), never spliced into SQL.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <utility>

#include "windows.h"

namespace quill::posix {

// The process's connection, or nullptr with the last error set when the file cannot be opened.
sqlite3* UserDb();

// The file UserDb() opens (or would open), from the environment.
std::string UserDbPath();

// The real path (folder resolved, links and ".." gone) of the file the connection has open, or
// "" when none is open. The same however QUILLMARK_HOME is spelled.
std::string OpenUserDbPath();

// Serialises use of the one connection between threads of this process.
std::unique_lock<std::recursive_mutex> LockUserDb();

// Win32 error for an SQLite result code (ERROR_BUSY, ERROR_DISK_FULL, ERROR_ACCESS_DENIED, ...).
DWORD DbError(int sqliteResult);

// Runs the statements of `sql` (no parameters); on failure sets the last error and returns false.
bool DbExec(sqlite3* db, const char* sql);

// Runs `sql` (CREATE TABLE IF NOT EXISTS ...) once per connection for the area named by `tag`
// (a string literal whose address identifies the area). Call it before opening a transaction.
bool EnsureSchema(const char* tag, const char* sql);
// The same for an area whose tables need more than one SQL text (a column added to an existing
// table and filled, rows merged before a unique index): create() runs, outside any transaction,
// until it succeeds once per connection.
bool EnsureSchema(const char* tag, bool (*create)(sqlite3* db));

// PRAGMA data_version of the connection: it changes whenever another connection (another
// process) has committed a change to the file since it was last read, and when the process
// opened the database anew (its file was replaced under its path).
bool DataVersion(sqlite3* db, sqlite3_int64* version);

// A prepared statement held for the object's lifetime. SQL texts are prepared once per
// connection: a destroyed Statement leaves its statement reset, without bindings, for the next
// one of the same text. Bind indexes count from 1, like SQLite's.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    Statement& Bind(int index, const std::string& text);
    Statement& Bind(int index, const void* data, size_t size);  // blob; empty binds NULL
    Statement& Bind(int index, sqlite3_int64 value);

    // SQLITE_ROW, SQLITE_DONE, or an error code (the last error is then set).
    int Step();
    // Step() for a statement without rows: true on SQLITE_DONE.
    bool Run() { return Step() == SQLITE_DONE; }
    void Reset();

    sqlite3_int64 Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string Text(int column) const;
    const BYTE* Blob(int column, size_t* size) const;
    bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    bool bindFailed_ = false;
};

// How a write transaction reaches the disk. kDurable (the default) syncs the file at commit, so
// the change survives a power loss. kLazy leaves the sync to SQLite's next checkpoint or the next
// durable commit: the change survives the process being killed and never damages the file, but
// the last such changes can roll back after a power loss or a system crash. For what can be
// written again and is written often (certificates and their properties), never for keys.
enum class Sync { kDurable, kLazy };

namespace detail {
// Begins a transaction (BEGIN IMMEDIATE, or a savepoint when one is already open on this
// thread) and ends it: Commit() on success, rollback in the destructor otherwise.
class TransactionScope {
  public:
    explicit TransactionScope(bool write, Sync sync = Sync::kDurable);
    ~TransactionScope();
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;

    sqlite3* db() const { return db_; }
    bool Commit();

  private:
    std::unique_lock<std::recursive_mutex> lock_;
    sqlite3* db_ = nullptr;
    bool write_ = false;
    bool nested_ = false;
    bool done_ = false;
    int restoreSync_ = -1;  // the connection's PRAGMA synchronous while a kLazy one runs

    void RestoreSync();
};
}  // namespace detail

// Runs f(sqlite3*) -> bool in one write transaction; commits when f returns true, rolls back
// otherwise. Returns whether the change was committed. f sets the last error when it fails.
template <class F>
bool InTransaction(F&& f, Sync sync = Sync::kDurable) {
    detail::TransactionScope scope(true, sync);
    if (scope.db() == nullptr)
        return false;
    if (!std::forward<F>(f)(scope.db()))
        return false;
    return scope.Commit();
}

// Runs f(sqlite3*) -> bool over one consistent snapshot of the database.
template <class F>
bool InReadTransaction(F&& f) {
    detail::TransactionScope scope(false);
    if (scope.db() == nullptr)
        return false;
    if (!std::forward<F>(f)(scope.db()))
        return false;
    return scope.Commit();
}

}  // namespace quill::posix

// The bare SQLite reads that the store benchmarks compare with: the rows of one system store read
// through a connection of their own, every column touched, as the store reads them.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

// A read-only connection to the database at path with sql prepared on it; false, with nothing
// left open, when either fails.
inline bool OpenRows(const std::string& path, const char* sql, sqlite3** db, sqlite3_stmt** st) {
    if (sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(*db, sql, -1, st, nullptr) == SQLITE_OK)
        return true;
    sqlite3_close(*db);
    *db = nullptr;
    return false;
}

// Reads the rows of the store keyed `store` (lower-case name) from the user database at path in
// each iteration; an error when there are not `expected` of them.
inline void ReadStoreRows(benchmark::State& state, const std::string& path, const char* store,
                          size_t expected) {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (!OpenRows(path,
                  "SELECT id, encoded, props FROM cert_store_certs WHERE store = ?1 ORDER BY id",
                  &db, &st)) {
        state.SkipWithError("cannot read the database");
        return;
    }
    sqlite3_bind_text(st, 1, store, -1, SQLITE_STATIC);
    for (auto _ : state) {
        size_t count = 0, bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            bytes += size_t(sqlite3_column_int64(st, 0)) & 1;
            const void* encoded = sqlite3_column_blob(st, 1);
            const void* props = sqlite3_column_blob(st, 2);
            benchmark::DoNotOptimize(encoded);
            benchmark::DoNotOptimize(props);
            bytes += size_t(sqlite3_column_bytes(st, 1)) + size_t(sqlite3_column_bytes(st, 2));
            ++count;
        }
        sqlite3_reset(st);
        benchmark::DoNotOptimize(bytes);
        if (count != expected)
            state.SkipWithError("rows missing");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

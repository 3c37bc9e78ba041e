// The system stores' table in the user's database:
//
//   cert_store_certs(id, store, encoded, props, hash, serial)
//   cert_stores(store)
//
// one row per certificate of a store: `store` is the store's key (StoreKey), `hash` the SHA-1 of
// `encoded`, `serial` the serial number's INTEGER content. Row order (id) is store order. A
// unique index on (store, hash) keeps one row per certificate however processes race; an index
// on (store, serial, id) serves the lookups by serial number, first match first. cert_stores
// names the stores that were made (opened once without CERT_STORE_OPEN_EXISTING_FLAG).
#pragma once

#include <string>
#include <vector>

#include "user_db.h"

namespace quill::posix::cert {

// The database key of a store name: UTF-8 with ASCII letters folded to lower case.
std::string StoreKey(const std::wstring& name);

// Creates the table and its indexes once per connection; a table written before the hash and
// serial columns existed gets them filled in, and duplicate rows merged (the first row keeps its
// place and takes the properties it lacks from the others).
bool EnsureStoreSchema();

// The keys of every store that holds a certificate now; false on a database error.
bool StoresInUse(std::vector<std::string>* keys);
// Whether the store of key exists, as CERT_STORE_OPEN_EXISTING_FLAG asks: one of the stores
// every Windows user has (MY, Root, CA, Trust) or ORVEN, one that was made, or one holding
// certificates (a database written before stores were recorded). False with the last error on
// failure.
bool SystemStoreExists(const std::string& key, bool* exists);
// Records the store of key as made (nothing to write when it is known already).
bool RecordSystemStore(const std::string& key);
// Forgets that the store of key was made.
bool ForgetSystemStore(sqlite3* db, const std::string& key);

}  // namespace quill::posix::cert

// The certificate stores quillcert works on: the ones the plug-in reads, and others only when
// asked for by --create, so that a mistyped name does not quietly make a new store.
#pragma once

#include <string>

#include "engine/crypto_handles.h"

namespace quillcert {

// The stores the plug-in reads, in the letter case it uses.
extern const char* const kKnownStores[5];

// The known name for name in any letter case, or "" when it is not one of them.
std::string KnownStore(const std::string& name);

// Opens a store of the current user. An unknown name is refused (exit code in *code, message
// printed) unless create is set. The store's name as opened in *opened.
CStoreHandle OpenStore(const std::string& name, bool create, int* code, std::string* opened);

// A note for failures that come from the database, naming it ("" where there is none).
std::string DatabaseNote();

}  // namespace quillcert

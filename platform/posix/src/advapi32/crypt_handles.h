// Typed handle table for HCRYPTPROV, HCRYPTKEY and HCRYPTHASH. Handle values are never reused in
// a process, so a stale handle is simply unknown; a handle of the wrong kind is unknown to the
// lookup of the other kinds. Either way the call fails with the error Windows gives.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "crypt_provider.h"

namespace quill::posix {

// An acquired context, and the enumeration state that PP_ENUMCONTAINERS keeps per handle.
struct ProvEntry {
    CspProvider* provider = nullptr;
    std::shared_ptr<CspContext> context;
    std::vector<std::string> enumNames;
    size_t enumNext = 0;
    bool enumStarted = false;
    std::atomic<int> refs{1};  // CryptContextAddRef
};

// Key and hash handles keep their context alive, so releasing the context first cannot leave
// them dangling.
struct KeyEntry {
    std::shared_ptr<CspContext> context;
    std::shared_ptr<CspKey> key;
};

struct HashEntry {
    std::shared_ptr<CspContext> context;
    std::unique_ptr<CspHash> hash;
};

ULONG_PTR AddHandle(std::shared_ptr<ProvEntry> entry);
ULONG_PTR AddHandle(std::shared_ptr<KeyEntry> entry);
ULONG_PTR AddHandle(std::shared_ptr<HashEntry> entry);

// The entry of a live handle of that kind, or nullptr.
std::shared_ptr<ProvEntry> FindProv(ULONG_PTR handle);
std::shared_ptr<KeyEntry> FindKey(ULONG_PTR handle);
std::shared_ptr<HashEntry> FindHash(ULONG_PTR handle);

// Drops one reference of a provider handle (CryptReleaseContext); false when it is not one.
bool ReleaseProv(ULONG_PTR handle);
// Removes a key or hash handle; false when it is not a live handle of that kind.
bool RemoveKey(ULONG_PTR handle);
bool RemoveHash(ULONG_PTR handle);

}  // namespace quill::posix

// The process's one table of provider, key and hash handles.
#include "crypt_handles.h"

#include <mutex>
#include <unordered_map>

namespace quill::posix {
namespace {

// Maps integer handles to shared entries, with one mutex guarding both the map and the counter
// that numbers them. Lookups return a shared_ptr copied under the lock, so an entry in use
// outlives the removal of its handle. Key and hash handles go at the first removal, provider
// handles when their reference count runs out.
enum class Kind { kProv, kKey, kHash };

struct Slot {
    Kind kind;
    std::shared_ptr<ProvEntry> prov;
    std::shared_ptr<KeyEntry> key;
    std::shared_ptr<HashEntry> hash;
};

std::mutex g_mutex;
std::unordered_map<ULONG_PTR, Slot> g_handles;
// Values look like aligned pointers, never 0 and never handed out twice.
ULONG_PTR g_next = 0x10000;

ULONG_PTR Add(Slot slot) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Raised before use, so the first handle is 0x10010.
    g_next += 0x10;
    g_handles.emplace(g_next, std::move(slot));
    return g_next;
}

// Call with g_mutex held, and use the result only while it is held: erasing the slot would leave
// the pointer dangling.
const Slot* Find(ULONG_PTR handle, Kind kind) {
    auto it = g_handles.find(handle);
    return it != g_handles.end() && it->second.kind == kind ? &it->second : nullptr;
}

bool Remove(ULONG_PTR handle, Kind kind) {
    // Has to be declared ahead of the lock, since locals are destroyed in reverse order.
    std::shared_ptr<void> last;  // destroyed after the lock is dropped
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_handles.find(handle);
    if (it == g_handles.end() || it->second.kind != kind)
        return false;
    // shared_ptr<void> keeps the deleter of the real type, so one variable can hold whichever
    // entry this is.
    last = kind == Kind::kKey    ? std::shared_ptr<void>(std::move(it->second.key))
           : kind == Kind::kHash ? std::shared_ptr<void>(std::move(it->second.hash))
                                 : std::shared_ptr<void>(std::move(it->second.prov));
    g_handles.erase(it);
    return true;
}

}  // namespace

ULONG_PTR AddHandle(std::shared_ptr<ProvEntry> entry) {
    return Add(Slot{Kind::kProv, std::move(entry), nullptr, nullptr});
}
ULONG_PTR AddHandle(std::shared_ptr<KeyEntry> entry) {
    return Add(Slot{Kind::kKey, nullptr, std::move(entry), nullptr});
}
ULONG_PTR AddHandle(std::shared_ptr<HashEntry> entry) {
    return Add(Slot{Kind::kHash, nullptr, nullptr, std::move(entry)});
}

std::shared_ptr<ProvEntry> FindProv(ULONG_PTR handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const Slot* slot = Find(handle, Kind::kProv);
    return slot != nullptr ? slot->prov : nullptr;
}

std::shared_ptr<KeyEntry> FindKey(ULONG_PTR handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const Slot* slot = Find(handle, Kind::kKey);
    return slot != nullptr ? slot->key : nullptr;
}

std::shared_ptr<HashEntry> FindHash(ULONG_PTR handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const Slot* slot = Find(handle, Kind::kHash);
    return slot != nullptr ? slot->hash : nullptr;
}

bool ReleaseProv(ULONG_PTR handle) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const Slot* slot = Find(handle, Kind::kProv);
        if (slot == nullptr)
            return false;
        // With refs at 2 this leaves 1 and the handle stays valid; from 1 it reaches 0 and falls
        // through to removal.
        if (--slot->prov->refs > 0)
            return true;
    }
    // Outside the block above because Remove locks g_mutex itself, and std::mutex is not
    // recursive.
    return Remove(handle, Kind::kProv);
}

bool RemoveKey(ULONG_PTR handle) {
    return Remove(handle, Kind::kKey);
}
bool RemoveHash(ULONG_PTR handle) {
    return Remove(handle, Kind::kHash);
}

}  // namespace quill::posix

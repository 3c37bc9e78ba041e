// The kernel handle table and CloseHandle.
#include "kernel_objects.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "entry_point.h"

namespace quill::posix {
namespace {

// Maps handle numbers to shared objects under one lock. Adding stores a reference, finding copies
// it out, and removing takes it back, so an object lives until its handle is gone and the last
// caller using it has finished.
struct Table {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    uintptr_t next = 0x1000;  // multiples of 4, as Windows' handles are
};

Table& Objects() {
    static Table* table = new Table;  // lives until exit, so handles closed at exit still work
    return *table;
}

}  // namespace

HANDLE AddKernelObject(std::shared_ptr<KernelObject> object) {
    Table& table = Objects();
    std::lock_guard<std::mutex> hold(table.lock);
    // Handles run 0x1000, 0x1004, 0x1008, and so on; removal never lowers the counter.
    const uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// The returned reference keeps the object alive even if another thread closes the handle
// meanwhile.
std::shared_ptr<KernelObject> FindKernelObject(HANDLE handle) {
    Table& table = Objects();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    return found == table.objects.end() ? nullptr : found->second;
}

bool RemoveKernelObject(HANDLE handle, bool (*accept)(const KernelObject&)) {
    std::shared_ptr<KernelObject> removed;  // destroyed outside the table's lock
    Table& table = Objects();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    // The callback runs with the table locked, so it must not call back into these functions.
    if (found == table.objects.end() || !accept(*found->second))
        return false;
    // Locals die in reverse order, so the lock is released before the object's destructor runs.
    removed = std::move(found->second);
    table.objects.erase(found);
    return true;
}

}  // namespace quill::posix

using namespace quill::posix;

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    const Call call = Called(__func__, hObject);
    return Guard(Channel::kDevice, call, FALSE, [&]() -> BOOL {
        if (!RemoveKernelObject(
                hObject, [](const KernelObject& object) { return object.ClosedByCloseHandle(); }))
            return Fail(ERROR_INVALID_HANDLE);
        return TRUE;
    });
}

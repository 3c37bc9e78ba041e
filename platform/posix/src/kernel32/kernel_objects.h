// The table behind kernel HANDLEs (devices, mutexes, device information sets). Handle values are
// never reused in a process, so a stale or foreign handle is simply unknown and its call fails
// with ERROR_INVALID_HANDLE instead of reaching a freed object.
#pragma once

#include <memory>
#include <string>

#include "windows.h"

namespace quill::posix {

class KernelObject {
  public:
    virtual ~KernelObject() = default;
    // False for objects with a closing call of their own (device information sets).
    virtual bool ClosedByCloseHandle() const { return true; }
};

// A new handle that holds the object until CloseHandle (or its own closing call) removes it.
HANDLE AddKernelObject(std::shared_ptr<KernelObject> object);

// The object behind a live handle when it is of type T, else nullptr.
std::shared_ptr<KernelObject> FindKernelObject(HANDLE handle);
template <typename T>
std::shared_ptr<T> FindKernelObject(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(FindKernelObject(handle));
}

// Drops the handle when it is live and of type T (any type when T is KernelObject); false else.
bool RemoveKernelObject(HANDLE handle, bool (*accept)(const KernelObject&));
template <typename T>
bool RemoveKernelObject(HANDLE handle) {
    return RemoveKernelObject(handle, [](const KernelObject& object) {
        return dynamic_cast<const T*>(&object) != nullptr;
    });
}

// The shared-memory object behind the named mutex NAME ("/quillmark-UID-HASH"). A process killed
// while holding a handle leaves it behind; tests that kill one remove it with shm_unlink.
std::string NamedMutexObjectName(const char* name);

}  // namespace quill::posix

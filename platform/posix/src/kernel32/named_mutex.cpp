// Mutexes: CreateMutexA, WaitForSingleObject, ReleaseMutex.
//
// A mutex is a robust, recursive pthread mutex. A named one lives in a POSIX shared-memory object
// of the user ("/quillmark-UID-HASH", mode 0600, HASH from the name), so every process of the user
// that names it shares it; a thread that dies owning it leaves it to the next waiter as
// WAIT_ABANDONED, as Windows does for a thread that ends without releasing. The object counts the
// processes that hold handles to it and is removed when the last one closes its last handle; a
// process killed while holding one leaves it behind (one page), found unlocked by the next user.
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "entry_point.h"
#include "kernel_objects.h"

namespace quill::posix {

std::string NamedMutexObjectName(const char* name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(name, std::strlen(name), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    char text[64];
    std::snprintf(text, sizeof text, "/quillmark-%u-", static_cast<unsigned>(getuid()));
    std::string result = text;
    for (unsigned i = 0; i < 16; ++i) {
        std::snprintf(text, sizeof text, "%02x", digest[i]);
        result += text;
    }
    return result;
}

namespace {

constexpr uint64_t kReady = 0x5175696c6c4d7478ull;  // written once the mutex is initialised

struct MutexBlock {
    uint64_t ready;
    uint32_t users;  // processes with handles to it
    pthread_mutex_t mutex;
};

bool InitMutex(pthread_mutex_t* mutex, bool shared) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              (!shared || pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0) &&
              pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

class MutexObject : public KernelObject {
  public:
    explicit MutexObject(MutexBlock* block) : m_block(block) {}
    pthread_mutex_t* mutex() { return &m_block->mutex; }

  protected:
    MutexBlock* m_block;
};

// An unnamed mutex: the process's own, freed with its last handle.
class LocalMutex : public MutexObject {
  public:
    LocalMutex() : MutexObject(&m_own) {}
    ~LocalMutex() override { pthread_mutex_destroy(&m_own.mutex); }

  private:
    MutexBlock m_own{};
};

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            close(fd);
    }
};

bool LockFile(int fd, int operation) {
    while (flock(fd, operation) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// This process's mapping of one name, shared by all its handles to it.
struct NamedEntry {
    std::string shmName;
    int fd = -1;
    MutexBlock* block = nullptr;
    size_t handles = 0;
};

// Maps the named block, creating and initialising it when no process holds it. The file lock
// serialises opening, initialising and removing; an opener that died halfway left `ready` unset
// and the next one initialises again; a name removed between shm_open and the lock is opened
// afresh. Sets *existed as CreateMutexA reports it.
DWORD MapNamed(NamedEntry& entry, bool* existed) {
    for (;;) {
        FdCloser file{shm_open(entry.shmName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
        if (file.fd < 0)
            return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
        if (!LockFile(file.fd, LOCK_EX))
            return ERROR_INVALID_HANDLE;
        struct stat info {
        }, named{};
        if (fstat(file.fd, &info) != 0)
            return ERROR_INVALID_HANDLE;
        if (stat(("/dev/shm" + entry.shmName).c_str(), &named) != 0 || named.st_ino != info.st_ino)
            continue;  // removed by its last user meanwhile
        if (info.st_uid != getuid())
            return ERROR_ACCESS_DENIED;  // never share another user's lock
        if (info.st_size < static_cast<off_t>(sizeof(MutexBlock)) &&
            ftruncate(file.fd, sizeof(MutexBlock)) != 0)
            return ERROR_NOT_ENOUGH_MEMORY;
        void* map =
            mmap(nullptr, sizeof(MutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
        if (map == MAP_FAILED)
            return ERROR_NOT_ENOUGH_MEMORY;
        auto* block = static_cast<MutexBlock*>(map);
        *existed = block->ready == kReady;
        if (!*existed) {
            if (!InitMutex(&block->mutex, true)) {
                munmap(map, sizeof(MutexBlock));
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            block->users = 0;
            block->ready = kReady;
        }
        ++block->users;
        LockFile(file.fd, LOCK_UN);
        entry.fd = file.fd;
        file.fd = -1;
        entry.block = block;
        return ERROR_SUCCESS;
    }
}

void UnmapNamed(NamedEntry& entry) {
    if (LockFile(entry.fd, LOCK_EX)) {
        if (--entry.block->users == 0)
            shm_unlink(entry.shmName.c_str());
        LockFile(entry.fd, LOCK_UN);
    }
    munmap(entry.block, sizeof(MutexBlock));
    close(entry.fd);
}

struct NamedBlocks {
    std::mutex lock;
    std::map<std::string, NamedEntry> entries;
};

NamedBlocks& Blocks() {
    static NamedBlocks* blocks = new NamedBlocks;
    return *blocks;
}

// A named mutex: one handle to the process's mapping of the name.
class NamedMutex : public MutexObject {
  public:
    NamedMutex(MutexBlock* block, std::string name) : MutexObject(block), m_name(std::move(name)) {}
    ~NamedMutex() override {
        NamedBlocks& blocks = Blocks();
        std::lock_guard<std::mutex> hold(blocks.lock);
        auto found = blocks.entries.find(m_name);
        if (found != blocks.entries.end() && --found->second.handles == 0) {
            UnmapNamed(found->second);
            blocks.entries.erase(found);
        }
    }

  private:
    std::string m_name;
};

DWORD Wait(pthread_mutex_t* mutex, DWORD milliseconds) {
    int rc;
    if (milliseconds == INFINITE) {
        rc = pthread_mutex_lock(mutex);
    } else if (milliseconds == 0) {
        rc = pthread_mutex_trylock(mutex);
    } else {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (rc) {
        case 0:
            return WAIT_OBJECT_0;
        case EOWNERDEAD:
            // The wait made this thread the owner; the mutex is usable again once released.
            pthread_mutex_consistent(mutex);
            return WAIT_ABANDONED;
        case EBUSY:
        case ETIMEDOUT:
            return WAIT_TIMEOUT;
        default:
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
    }
}

}  // namespace
}  // namespace quill::posix

using namespace quill::posix;

extern "C" HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                      LPCSTR lpName) {
    const Call call = Called(__func__, lpMutexAttributes, bInitialOwner, lpName);
    return Guard(Channel::kDevice, call, HANDLE{nullptr}, [&]() -> HANDLE {
        std::shared_ptr<MutexObject> object;
        bool existed = false;
        if (lpName == nullptr) {
            auto local = std::make_shared<LocalMutex>();
            if (!InitMutex(local->mutex(), false))
                return FailWith(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
            object = local;
        } else {
            if (std::strlen(lpName) > MAX_PATH)
                return FailWith(ERROR_INVALID_NAME, HANDLE{nullptr});
            Trace(Channel::kDevice, __func__, "name %s", lpName);
            NamedBlocks& blocks = Blocks();
            std::lock_guard<std::mutex> hold(blocks.lock);
            auto found = blocks.entries.find(lpName);
            if (found == blocks.entries.end()) {
                NamedEntry entry;
                entry.shmName = NamedMutexObjectName(lpName);
                const DWORD error = MapNamed(entry, &existed);
                if (error != ERROR_SUCCESS)
                    return FailWith(error, HANDLE{nullptr});
                found = blocks.entries.emplace(lpName, std::move(entry)).first;
            } else {
                existed = true;
            }
            object = std::make_shared<NamedMutex>(found->second.block, lpName);
            ++found->second.handles;
        }
        if (bInitialOwner && !existed)
            Wait(object->mutex(), INFINITE);
        HANDLE handle = AddKernelObject(object);
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return handle;
    });
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    const Call call = Called(__func__, hHandle, dwMilliseconds);
    return Guard(Channel::kDevice, call, WAIT_FAILED, [&]() -> DWORD {
        auto mutex = FindKernelObject<MutexObject>(hHandle);
        if (mutex == nullptr)
            return FailWith(ERROR_INVALID_HANDLE, WAIT_FAILED);
        return Wait(mutex->mutex(), dwMilliseconds);
    });
}

extern "C" BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    const Call call = Called(__func__, hMutex);
    return Guard(Channel::kDevice, call, FALSE, [&]() -> BOOL {
        auto mutex = FindKernelObject<MutexObject>(hMutex);
        if (mutex == nullptr)
            return Fail(ERROR_INVALID_HANDLE);
        if (pthread_mutex_unlock(mutex->mutex()) != 0)
            return Fail(ERROR_NOT_OWNER);
        return TRUE;
    });
}

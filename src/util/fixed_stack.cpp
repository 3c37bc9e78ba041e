// A thread with a stack of a given size, Win32's or POSIX's.
#include "util/fixed_stack.h"

#ifdef _WIN32
#include "util/win32.h"
#else
#include <pthread.h>
#endif

namespace {

struct Work {
    void (*body)(void*);
    void* context;
};

}  // namespace

#ifdef _WIN32

namespace {

DWORD WINAPI Start(LPVOID work) {
    auto* w = static_cast<Work*>(work);
    w->body(w->context);
    return 0;
}

}  // namespace

bool RunOnFixedStack(size_t bytes, void (*body)(void*), void* context) {
    Work work{body, context};
    // A reservation: pages are committed as the stack grows into them.
    HANDLE thread =
        CreateThread(nullptr, bytes, Start, &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr)
        return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

#else

namespace {

void* Start(void* work) {
    auto* w = static_cast<Work*>(work);
    w->body(w->context);
    return nullptr;
}

}  // namespace

bool RunOnFixedStack(size_t bytes, void (*body)(void*), void* context) {
    Work work{body, context};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, bytes) == 0 &&
                         pthread_create(&thread, &attributes, Start, &work) == 0;
    pthread_attr_destroy(&attributes);
    if (!started)
        return false;
    pthread_join(thread, nullptr);
    return true;
}

#endif

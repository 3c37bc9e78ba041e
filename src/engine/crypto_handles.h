// Owners for CryptoAPI handles: one small unique-handle type per kind, so every path of a step
// releases what it obtained, in reverse order of acquisition. Also an owner for buffers of the C
// runtime heap (malloc/free), the heap that results crossing the script boundary live on.
#pragma once

#include <cstdlib>
#include <memory>

#include "util/win32.h"

// A move-only owner of one handle; Traits gives the handle type, its empty value and its release.
template <typename Traits>
class CUniqueHandle {
  public:
    using Handle = typename Traits::Handle;

    CUniqueHandle() = default;
    explicit CUniqueHandle(Handle h) : m_h(h) {}
    ~CUniqueHandle() { reset(); }
    CUniqueHandle(CUniqueHandle&& other) noexcept : m_h(other.release()) {}
    CUniqueHandle& operator=(CUniqueHandle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    CUniqueHandle(const CUniqueHandle&) = delete;
    CUniqueHandle& operator=(const CUniqueHandle&) = delete;

    Handle get() const { return m_h; }
    explicit operator bool() const { return m_h != Handle{}; }

    // Gives up ownership without releasing.
    Handle release() {
        Handle h = m_h;
        m_h = Handle{};
        return h;
    }
    void reset(Handle h = Handle{}) {
        if (m_h != Handle{})
            Traits::Release(m_h);
        m_h = h;
    }
    // For out-parameters of the acquiring call: releases what is held and hands out the slot.
    Handle* put() {
        reset();
        return &m_h;
    }

  private:
    Handle m_h{};
};

struct CProvTraits {
    using Handle = HCRYPTPROV;
    static void Release(Handle h) { CryptReleaseContext(h, 0); }
};
struct CKeyTraits {
    using Handle = HCRYPTKEY;
    static void Release(Handle h) { CryptDestroyKey(h); }
};
struct CHashTraits {
    using Handle = HCRYPTHASH;
    static void Release(Handle h) { CryptDestroyHash(h); }
};
// Stores close with the check flag: a certificate context taken from the store keeps it alive.
struct CStoreTraits {
    using Handle = HCERTSTORE;
    static void Release(Handle h) { CertCloseStore(h, CERT_CLOSE_STORE_CHECK_FLAG); }
};
struct CCertTraits {
    using Handle = PCCERT_CONTEXT;
    static void Release(Handle h) { CertFreeCertificateContext(h); }
};

using CProvHandle = CUniqueHandle<CProvTraits>;
using CKeyHandle = CUniqueHandle<CKeyTraits>;
using CHashHandle = CUniqueHandle<CHashTraits>;
using CStoreHandle = CUniqueHandle<CStoreTraits>;
using CCertContext = CUniqueHandle<CCertTraits>;

// A buffer of the C runtime heap.
struct CFreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using CMallocPtr = std::unique_ptr<T, CFreeDeleter>;

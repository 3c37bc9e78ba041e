// COrderedList: an append-ordered list whose nodes are allocated in blocks of ten, so a list of
// n elements makes n / 10 allocations. A node that cannot be allocated raises COutOfMemoryError.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "util/win32.h"

struct COutOfMemoryError {
    HRESULT hr = E_OUTOFMEMORY;
};

template <typename T>
class COrderedList {
  public:
    static constexpr size_t kBlockSize = 10;

    COrderedList() = default;
    COrderedList(const COrderedList&) = delete;
    COrderedList& operator=(const COrderedList&) = delete;

    size_t Count() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }

    // Appends a copy of value at the end.
    T& Append(const T& value) {
        if (m_count == m_blocks.size() * kBlockSize) {
            T* block = new (std::nothrow) T[kBlockSize];
            if (block == nullptr)
                throw COutOfMemoryError{};
            try {
                m_blocks.emplace_back(block);
            } catch (const std::bad_alloc&) {
                delete[] block;
                throw COutOfMemoryError{};
            }
        }
        T& slot = At(m_count);
        slot = value;
        ++m_count;
        return slot;
    }

    // Element i (0-based) in append order; i must be below Count().
    T& At(size_t i) { return m_blocks[i / kBlockSize][i % kBlockSize]; }
    const T& At(size_t i) const { return m_blocks[i / kBlockSize][i % kBlockSize]; }

    // Releases every node.
    void Clear() {
        m_blocks.clear();
        m_count = 0;
    }

    template <typename F>
    void ForEach(F&& f) const {
        for (size_t i = 0; i < m_count; ++i)
            f(At(i));
    }

  private:
    std::vector<std::unique_ptr<T[]>> m_blocks;
    size_t m_count = 0;
};

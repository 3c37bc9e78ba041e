#include "operations/file_pieces.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "report/error_report.h"

CFilePieces::CFilePieces(CSignFile& file, int64_t size, size_t pieceSize)
    : m_file(file), m_left(size), m_pieceSize(pieceSize) {
    const int slots = size > static_cast<int64_t>(pieceSize) ? kSlots : 1;
    for (int i = 0; i < slots; ++i) {
        m_slots[i].data.reset(new (std::nothrow) BYTE[pieceSize]);
        if (!m_slots[i].data)
            return;
    }
    m_ready = true;
    if (slots == 1)
        return;  // one piece: read where it is hashed
    try {
        m_reader = std::thread([this] { ReadAhead(); });
    } catch (const std::system_error&) {
        // No thread: the pieces are read in turn with the hashing, as they are for one piece.
    }
}

CFilePieces::~CFilePieces() {
    if (m_reader.joinable()) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        m_reader.join();
    }
}

void CFilePieces::Fill(Slot& slot) {
    const int64_t want = std::min<int64_t>(m_left, static_cast<int64_t>(m_pieceSize));
    slot.length = want > 0 ? m_file.Read(slot.data.get(), static_cast<size_t>(want)) : 0;
    slot.error = slot.length < 0 ? GetLastError() : 0;
    if (slot.length > 0)
        m_left -= slot.length;
}

void CFilePieces::ReadAhead() {
    const int slots = kSlots;
    for (int k = 0;; k = (k + 1) % slots) {
        Slot& slot = m_slots[k];
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_changed.wait(hold, [&] { return m_stop || !slot.full; });
            if (m_stop)
                return;
        }
        Fill(slot);  // the slot is the reader's alone until it is marked full
        const bool last = slot.length <= 0;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            slot.full = true;
        }
        m_changed.notify_all();
        if (last)
            return;
    }
}

int64_t CFilePieces::Next(const BYTE** piece) {
    Slot* slot = nullptr;
    if (!m_reader.joinable()) {
        slot = &m_slots[0];
        Fill(*slot);
    } else {
        std::unique_lock<std::mutex> hold(m_lock);
        if (m_handed) {
            m_slots[(m_next + kSlots - 1) % kSlots].full = false;
            m_handed = false;
            m_changed.notify_all();
        }
        slot = &m_slots[m_next];
        m_changed.wait(hold, [&] { return slot->full; });
        if (slot->length > 0) {
            m_next = (m_next + 1) % kSlots;
            m_handed = true;
        }
    }
    if (slot->length < 0) {
        SetLastError(slot->error);
        ReportSystemError("GetSignFile", "fopen failed!");
        return -1;
    }
    if (slot->length == 0 && m_signed == 0) {
        ReportError("Sign", "Signed data can not be empty!");  // emptied since it was opened
        return -1;
    }
    m_signed += slot->length;
    *piece = slot->data.get();
    return slot->length;
}

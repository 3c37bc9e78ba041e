// The file of GetSignFile as the pieces its hash is fed, read ahead on a thread of its own while
// the pieces before are hashed, so reading and hashing overlap (the hash alone sets the pace).
// Up to the size the file had when opened: bytes it gained since are not signed; if it shrank,
// what is left is. A read error fails the signature, with the system's error as the last error
// of the thread that reads the pieces, as a file that cannot be opened does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/crypto_csp.h"
#include "operations/sign_file.h"

class CFilePieces final : public CSignSource {
  public:
    // Pieces of at most pieceSize bytes of the first size bytes of file.
    CFilePieces(CSignFile& file, int64_t size, size_t pieceSize);
    ~CFilePieces() override;
    CFilePieces(const CFilePieces&) = delete;
    CFilePieces& operator=(const CFilePieces&) = delete;

    // False when the buffers could not be had.
    bool Ready() const { return m_ready; }
    // The next piece: its size, 0 after the last, -1 after a report.
    int64_t Next(const BYTE** piece) override;

  private:
    static constexpr int kSlots = 3;
    struct Slot {
        std::unique_ptr<BYTE[]> data;
        int64_t length = 0;  // bytes read, 0 at the end, -1 on a read error
        DWORD error = 0;     // the read error's last error
        bool full = false;
    };

    // Reads the next piece into slot; the reader thread's loop, or the caller's when no thread
    // could be started.
    void Fill(Slot& slot);
    void ReadAhead();

    CSignFile& m_file;
    int64_t m_left;  // bytes still to read
    size_t m_pieceSize;
    int64_t m_signed = 0;
    bool m_ready = false;
    Slot m_slots[kSlots];
    int m_next = 0;         // the slot the next piece comes from
    bool m_handed = false;  // the slot before m_next is still the caller's
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_reader;
};

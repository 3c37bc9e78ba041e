// Memory stores (CERT_STORE_PROV_MEMORY): a list of entries in insertion order, gone with the
// store. They hold a PKCS#12 import's certificates and a signed message's, so they stay small and
// a search walks the list.
#include <algorithm>
#include <cstring>
#include <deque>

#include "cert_context.h"

namespace quill::posix::cert {

namespace {

class MemoryStore final : public Store {
  public:
    std::shared_ptr<Entry> Add(std::shared_ptr<const CertData> cert, Props props,
                               DWORD disposition) override {
        size_t same = disposition == CERT_STORE_ADD_ALWAYS ? kNone : FindSame(*cert);
        switch (DecideAdd(disposition, same != kNone)) {
            case AddAction::kRefuse:
                SetLastError(static_cast<DWORD>(CRYPT_E_EXISTS));
                return nullptr;
            case AddAction::kUseExisting: {
                // The existing certificate stays; properties it lacks are taken from the new one.
                std::shared_ptr<Entry>& existing = entries_[same];
                for (auto& kv : props)
                    existing->props.insert(std::move(kv));
                return existing;
            }
            case AddAction::kReplaceInherit:
                for (const auto& kv : entries_[same]->props)
                    props.insert(kv);
                [[fallthrough]];
            case AddAction::kReplace: {
                // The new certificate takes the old one's place; holders of the old one keep it.
                std::shared_ptr<Entry>& slot = entries_[same];
                slot->inStore = false;
                slot = NewEntry(std::move(cert), std::move(props), slot->seq);
                return slot;
            }
            case AddAction::kInsert:
                break;
        }
        entries_.push_back(NewEntry(std::move(cert), std::move(props), nextSeq_++));
        return entries_.back();
    }

    std::shared_ptr<Entry> Next(const Entry* prev) override {
        size_t next = 0;
        if (prev != nullptr) {
            // A walk asks for the entry after the one it was given last: that one's place is
            // checked first, so a step costs no search.
            if (hint_ < entries_.size() && entries_[hint_].get() == prev)
                next = hint_ + 1;
            else
                next = After(prev->seq);
        }
        if (next >= entries_.size())
            return nullptr;
        hint_ = next;
        return entries_[next];
    }

    bool Remove(Entry& entry) override {
        if (!entry.inStore)
            return true;
        size_t i = After(entry.seq - 1);
        if (i < entries_.size() && entries_[i].get() == &entry)
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        entry.inStore = false;
        return true;
    }

    bool SetProps(Entry& entry, Props props) override {
        entry.props = std::move(props);
        return true;
    }

    std::shared_ptr<Entry> FindSerial(const std::vector<uint8_t>& serial,
                                      const Entry* prev) override {
        for (size_t i = prev != nullptr ? After(prev->seq) : 0; i < entries_.size(); ++i) {
            const der::Span& mine = entries_[i]->cert->parsed.serial;
            if (mine.size == serial.size() && memcmp(mine.data, serial.data(), mine.size) == 0)
                return entries_[i];
        }
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    }

    bool Resync() override { return true; }

    void Closed() override {
        for (auto& e : entries_)
            e->inStore = false;
        std::deque<std::shared_ptr<Entry>>().swap(entries_);
    }

  private:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    static std::shared_ptr<Entry> NewEntry(std::shared_ptr<const CertData> cert, Props props,
                                           uint64_t seq) {
        auto e = std::make_shared<Entry>();
        e->cert = std::move(cert);
        e->props = std::move(props);
        e->seq = seq;
        e->inStore = true;
        return e;
    }

    // Index of the entry holding the same encoding as cert, or kNone.
    size_t FindSame(const CertData& cert) const {
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i]->cert->encoded == cert.encoded)
                return i;
        return kNone;
    }

    // Index of the first entry after position seq in the store's order.
    size_t After(uint64_t seq) const {
        auto it = std::upper_bound(
            entries_.begin(), entries_.end(), seq,
            [](uint64_t v, const std::shared_ptr<Entry>& e) { return v < e->seq; });
        return static_cast<size_t>(it - entries_.begin());
    }

    std::deque<std::shared_ptr<Entry>> entries_;  // in store order (ascending seq)
    uint64_t nextSeq_ = 1;
    size_t hint_ = 0;  // index of the entry Next gave last
};

}  // namespace

Store* NewMemoryStore() {
    return new MemoryStore();
}

}  // namespace quill::posix::cert

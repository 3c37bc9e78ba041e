// Certificate stores behind an HCERTSTORE: one small table of operations (add, next, remove,
// properties, find by serial number, context released) that each kind of store implements, and
// the reference counting that keeps a store alive while a handle or a context holds it. The entry
// points (cert_store.cpp) check the handle and dispatch; the memory store
// (cert_store_memory.cpp) keeps its certificates in a list, the system store
// (cert_store_system.cpp) in the user's database.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill::posix::cert {

struct CertData;
struct Entry;
struct Context;

using Props = std::map<DWORD, std::vector<uint8_t>>;  // property id -> serialized value

// What an add does with the disposition given, once it knows whether the store already holds
// the certificate (same encoding).
enum class AddAction { kRefuse, kUseExisting, kReplace, kReplaceInherit, kInsert };
AddAction DecideAdd(DWORD disposition, bool exists);

class Store {
  public:
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The operations. Each runs under CertLock and, when it fails, returns false or nullptr with
    // the last error set.

    // Adds a certificate with its properties by a valid CERT_STORE_ADD_* disposition: the entry
    // that is in the store afterwards.
    virtual std::shared_ptr<Entry> Add(std::shared_ptr<const CertData> cert, Props props,
                                       DWORD disposition) = 0;
    // The entry after prev in store order, the first when prev is null; nullptr at the end.
    virtual std::shared_ptr<Entry> Next(const Entry* prev) = 0;
    // Deletes the entry's certificate from the store (a no-op when it is no longer there).
    virtual bool Remove(Entry& entry) = 0;
    // Gives the entry's certificate new properties.
    virtual bool SetProps(Entry& entry, Props props) = 0;
    // The first entry after prev (from the start when null) whose serial number, most
    // significant byte first, is serial; nullptr (CRYPT_E_NOT_FOUND) when none.
    virtual std::shared_ptr<Entry> FindSerial(const std::vector<uint8_t>& serial,
                                              const Entry* prev) = 0;
    // Reads the store's certificates again (CERT_STORE_CTRL_RESYNC).
    virtual bool Resync() = 0;
    // The last handle was closed; contexts still held keep the store and may still change it.
    virtual void Closed() = 0;
    // A context of this store is being freed.
    virtual void ContextReleased(Context& c);

    // The store's context for entry, with a reference for the caller: while one is held for the
    // entry, that one (a walk and a lookup hand out the same context, as Windows does).
    Context* ContextFor(std::shared_ptr<Entry> entry);

    // Handles and contexts each hold one reference; the store is freed with the last.
    void AddRef() { ++refs_; }
    void Unref();
    bool HeldByContexts() const { return refs_ > handles; }

    int handles = 1;  // open handles (CertOpenStore, CertDuplicateStore), each holding a reference
    // The store of CertCreateCertificateContext: its first handle is its contexts', closed when
    // the last of them is freed and no other handle is open.
    bool ownedByContexts = false;

  protected:
    Store();  // one reference, for the handle being opened
    virtual ~Store();

  private:
    int refs_ = 1;
    std::unordered_map<const Entry*, Context*> handedOut_;
};

// An owning reference to a store.
class StoreRef {
  public:
    StoreRef() = default;
    explicit StoreRef(Store* s) : s_(s) {
        if (s_ != nullptr)
            s_->AddRef();
    }
    StoreRef(const StoreRef&) = delete;
    StoreRef& operator=(const StoreRef&) = delete;
    ~StoreRef() {
        if (s_ != nullptr)
            s_->Unref();
    }
    // Takes a reference on s in place of the one held.
    void reset(Store* s) {
        if (s != nullptr)
            s->AddRef();
        if (s_ != nullptr)
            s_->Unref();
        s_ = s;
    }
    Store* get() const { return s_; }
    Store* operator->() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

  private:
    Store* s_ = nullptr;
};

// The store of a valid, open handle, or nullptr (last error E_INVALIDARG). Lock held.
Store* StoreOf(HCERTSTORE store);

// A new, empty memory store (one handle).
Store* NewMemoryStore();
// Closes the contexts' own handle of an ownedByContexts store once nothing else holds it. Lock
// held; s may be freed.
void CloseWhenUnheld(Store* s);
// The current user's system store of that name (one handle), or nullptr with the last error.
// Opening makes the store unless mustExist, which fails a store never made with
// ERROR_FILE_NOT_FOUND.
Store* OpenSystemStore(const std::wstring& name, bool readOnly, bool mustExist);
// Deletes every certificate of that system store.
bool DeleteSystemStore(const std::wstring& name);

// A new memory store as a handle, and adding a new context (its reference is taken over) to a
// store: what the message and import code build their stores with.
HCERTSTORE OpenMemoryStore();
BOOL AddContext(HCERTSTORE store, Context* added, DWORD disposition, PCCERT_CONTEXT* out);

}  // namespace quill::posix::cert

// Certificate stores: memory stores, and the current user's system stores kept in the user's
// database. A system store's certificates are read in one query when it opens and every change
// is written through at once, one transaction each, so store order is insertion order and
// concurrent processes lose nothing. Store names match ignoring ASCII case, as on Windows.
// A store keeps each certificate as a slot (its encoding in the store's arena, its row and
// properties); a context is built when a walk or a lookup reaches the slot and freed when its
// last holder lets go, so opening and walking a large store stays within a small working set.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "cert_internal.h"
#include "user_db.h"

using quill::posix::InReadTransaction;
using quill::posix::InTransaction;
using quill::posix::Statement;

namespace quill_cert {

namespace {

const char kSchemaTag[] = "cert_store";
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS cert_store_certs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " store TEXT NOT NULL,"
    " encoded BLOB NOT NULL,"
    " props BLOB);"
    "CREATE INDEX IF NOT EXISTS cert_store_certs_by_store ON cert_store_certs(store, id);";

std::unordered_set<Store*>& LiveStores() {
    static auto* live = new std::unordered_set<Store*>();
    return *live;
}

// The database key of a store name: UTF-8 with ASCII letters folded to lower case.
std::string StoreKey(const std::wstring& name) {
    std::string key = WideToUtf8(name.c_str());
    for (char& ch : key)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return key;
}

bool ReadOnly(const Store* s) {
    return s->readOnly;
}

void FreeStoreIfUnused(Store* s) {
    if (s->handles == 0 && s->liveContexts == 0) {
        LiveStores().erase(s);
        s->magic = 0;
        delete s;
    }
}

constexpr size_t kNone = static_cast<size_t>(-1);

}  // namespace

const uint8_t* Arena::Keep(const uint8_t* data, size_t size) {
    uint8_t* at;
    if (size > kChunk / 4) {
        // A large one gets a chunk of its own, placed before the chunk being filled.
        std::unique_ptr<uint8_t[]> own(new uint8_t[size]);
        at = own.get();
        chunks_.insert(chunks_.empty() ? chunks_.end() : chunks_.end() - 1, std::move(own));
    } else {
        if (kChunk - used_ < size) {
            chunks_.emplace_back(new uint8_t[kChunk]);
            used_ = 0;
        }
        at = chunks_.back().get() + used_;
        used_ += size;
    }
    if (size != 0)
        memcpy(at, data, size);
    total_ += size;
    return at;
}

void Arena::Clear() {
    chunks_.clear();
    used_ = kChunk;
    total_ = 0;
}

namespace {

// The first of the store's slots at or after position seq in its order.
std::deque<Slot>::iterator Position(Store* s, uint64_t seq) {
    return std::lower_bound(s->certs.begin(), s->certs.end(), seq,
                            [](const Slot& x, uint64_t v) { return x.seq < v; });
}

// Index of the slot whose live context is c, or kNone. The walk's place is tried first.
size_t SlotOf(Store* s, const Context* c) {
    if (!c->inStore)
        return kNone;
    if (s->enumHint < s->certs.size() && s->certs[s->enumHint].live == c)
        return s->enumHint;
    auto it = Position(s, c->seq);
    if (it == s->certs.end() || it->live != c)
        return kNone;
    return static_cast<size_t>(it - s->certs.begin());
}

// Rewrites the arena without the encodings of removed certificates once they are most of it.
void CompactArena(Store* s) {
    if (s->arenaWasted < 4096 || s->arenaWasted < s->arena.size() / 2)
        return;
    Arena kept;
    for (Slot& slot : s->certs)
        slot.bytes = kept.Keep(slot.bytes, slot.size);
    s->arena.swap(kept);
    s->arenaWasted = 0;
}

// Makes c a member of the store at position seq, as the live context of a new slot. The
// caller's reference stays the caller's: the store holds none.
void Link(Store* s, Context* c, uint64_t seq) {
    c->store = s;
    c->inStore = true;
    c->seq = seq;
    c->pub.hCertStore = s;
    ++s->liveContexts;
    Slot slot;
    slot.seq = seq;
    slot.rowId = c->rowId;
    slot.bytes = s->arena.Keep(c->encoded.data(), c->encoded.size());
    slot.size = static_cast<uint32_t>(c->encoded.size());
    slot.live = c;
    if (s->certs.empty() || s->certs.back().seq < seq) {
        s->certs.push_back(std::move(slot));  // an add: no search through the store
        return;
    }
    s->certs.insert(Position(s, seq), std::move(slot));
}

// Removes a slot; its live context, if any, leaves the store and keeps its properties.
void EraseSlot(Store* s, size_t i) {
    Slot& slot = s->certs[i];
    if (slot.live != nullptr)
        slot.live->inStore = false;
    s->arenaWasted += slot.size;
    s->certs.erase(s->certs.begin() + static_cast<std::ptrdiff_t>(i));
    CompactArena(s);
}

void Unlink(Store* s, Context* c) {
    size_t i = SlotOf(s, c);
    if (i != kNone)
        EraseSlot(s, i);
    c->inStore = false;
}

// The context of slot i with one reference for the caller: the live one, or one built from the
// slot. nullptr (last error set) when the slot's bytes are no certificate.
Context* Materialize(Store* s, size_t i) {
    Slot& slot = s->certs[i];
    if (slot.live != nullptr) {
        ++slot.live->refs;
        return slot.live;
    }
    Context* c = NewContext(slot.bytes, slot.size);
    if (c == nullptr)
        return nullptr;
    c->props = std::move(slot.props);
    slot.props.clear();
    c->rowId = slot.rowId;
    c->store = s;
    c->inStore = true;
    c->seq = slot.seq;
    c->pub.hCertStore = s;
    ++s->liveContexts;
    slot.live = c;
    return c;
}

bool LoadSystemStore(Store* s) {
    if (!quill::posix::EnsureSchema(kSchemaTag, kSchema))
        return false;
    std::string key = StoreKey(s->systemName);
    return InReadTransaction([&](sqlite3* db) {
        Statement st(
            db, "SELECT id, encoded, props FROM cert_store_certs WHERE store = ?1 ORDER BY id");
        if (!st.ok())
            return false;
        st.Bind(1, key);
        int rc;
        while ((rc = st.Step()) == SQLITE_ROW) {
            size_t size = 0, propSize = 0;
            const BYTE* data = st.Blob(1, &size);
            const BYTE* props = st.Blob(2, &propSize);
            // A row that is no certificate is left out when a walk reaches it (its context
            // cannot be built), not fatal.
            if (data == nullptr || size == 0 || size > UINT32_MAX)
                continue;
            Slot slot;
            slot.seq = s->nextSeq++;
            slot.rowId = st.Int(0);
            slot.bytes = s->arena.Keep(data, size);
            slot.size = static_cast<uint32_t>(size);
            if (!ParseProps(props, propSize, &slot.props))
                slot.props.clear();
            s->certs.push_back(std::move(slot));
        }
        return rc == SQLITE_DONE;
    });
}

bool InsertRow(Store* s, Context* c) {
    if (!s->persistent)
        return true;
    std::string key = StoreKey(s->systemName);
    std::vector<uint8_t> props = SerializeProps(c->props);
    return InTransaction([&](sqlite3* db) {
        Statement st(db,
                     "INSERT INTO cert_store_certs (store, encoded, props) VALUES (?1, ?2, ?3)");
        st.Bind(1, key)
            .Bind(2, c->encoded.data(), c->encoded.size())
            .Bind(3, props.data(), props.size());
        if (!st.Run())
            return false;
        c->rowId = sqlite3_last_insert_rowid(db);
        return true;
    });
}

bool ReplaceRow(Store* s, Context* c) {
    if (!s->persistent || c->rowId == 0)
        return true;
    std::vector<uint8_t> props = SerializeProps(c->props);
    return InTransaction([&](sqlite3* db) {
        Statement st(db, "UPDATE cert_store_certs SET encoded = ?1, props = ?2 WHERE id = ?3");
        st.Bind(1, c->encoded.data(), c->encoded.size()).Bind(2, props.data(), props.size());
        st.Bind(3, static_cast<sqlite3_int64>(c->rowId));
        return st.Run();
    });
}

bool DeleteRow(Store* s, Context* c) {
    if (!s->persistent || c->rowId == 0)
        return true;
    return InTransaction([&](sqlite3* db) {
        Statement st(db, "DELETE FROM cert_store_certs WHERE id = ?1");
        st.Bind(1, static_cast<sqlite3_int64>(c->rowId));
        return st.Run();
    });
}

bool DeleteSystemStore(const std::wstring& name) {
    if (!quill::posix::EnsureSchema(kSchemaTag, kSchema))
        return false;
    std::string key = StoreKey(name);
    return InTransaction([&](sqlite3* db) {
        Statement st(db, "DELETE FROM cert_store_certs WHERE store = ?1");
        st.Bind(1, key);
        return st.Run();
    });
}

// Index of the slot holding the same encoding as c, or kNone.
size_t FindSame(Store* s, const Context* c) {
    for (size_t i = 0; i < s->certs.size(); ++i) {
        const Slot& slot = s->certs[i];
        if (slot.size == c->encoded.size() && memcmp(slot.bytes, c->encoded.data(), slot.size) == 0)
            return i;
    }
    return kNone;
}

// Adds a new context (its one reference is taken over) by the disposition's rules.
BOOL Add(Store* s, Context* added, DWORD disposition, PCCERT_CONTEXT* out) {
    if (out != nullptr)
        *out = nullptr;
    if (disposition < CERT_STORE_ADD_NEW ||
        disposition > CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
        Release(added);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (ReadOnly(s)) {
        Release(added);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    size_t same = disposition == CERT_STORE_ADD_ALWAYS ? kNone : FindSame(s, added);
    // The reference this call holds on the result: handed out, or dropped at the end.
    Context* result = added;
    if (same != kNone && disposition == CERT_STORE_ADD_NEW) {
        Release(added);
        SetLastError(static_cast<DWORD>(CRYPT_E_EXISTS));
        return FALSE;
    }
    if (same != kNone && disposition == CERT_STORE_ADD_USE_EXISTING) {
        // The existing certificate stays; properties it lacks are taken from the new one.
        Context* existing = Materialize(s, same);
        if (existing == nullptr) {
            DWORD error = GetLastError();
            Release(added);
            SetLastError(error);
            return FALSE;
        }
        std::map<DWORD, std::vector<uint8_t>> before = existing->props;
        for (const auto& kv : added->props)
            existing->props.insert(kv);
        Release(added);
        if (existing->props != before && !PersistProps(existing)) {
            DWORD error = GetLastError();
            existing->props = std::move(before);
            Release(existing);
            SetLastError(error);
            return FALSE;
        }
        result = existing;
    } else if (same != kNone) {
        // Replaced in place: the new context takes the old one's row and position.
        Slot& old = s->certs[same];
        if (disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES)
            for (const auto& kv : old.live != nullptr ? old.live->props : old.props)
                added->props.insert(kv);
        added->rowId = old.rowId;
        if (!ReplaceRow(s, added)) {
            Release(added);
            return FALSE;
        }
        uint64_t seq = old.seq;
        if (old.live != nullptr)
            old.live->rowId = 0;  // a holder of the replaced context no longer reaches the row
        EraseSlot(s, same);
        Link(s, added, seq);
    } else {
        if (!InsertRow(s, added)) {
            Release(added);
            return FALSE;
        }
        Link(s, added, s->nextSeq++);
    }
    if (out != nullptr)
        *out = &result->pub;
    else
        Release(result);
    return TRUE;
}

}  // namespace

Store* StoreOf(HCERTSTORE store) {
    Store* s = static_cast<Store*>(store);
    if (s == nullptr || LiveStores().count(s) == 0 || s->handles <= 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    return s;
}

void DetachFromStore(Store* s, Context* c) {
    size_t i = SlotOf(s, c);
    if (i == kNone)
        return;
    s->certs[i].props = std::move(c->props);
    s->certs[i].live = nullptr;
}

void ReleaseStoreForContext(Store* s) {
    --s->liveContexts;
    FreeStoreIfUnused(s);
}

bool PersistProps(Context* c) {
    Store* s = c->store;
    if (s == nullptr || !s->persistent || c->rowId == 0 || !c->inStore)
        return true;
    if (ReadOnly(s)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    std::vector<uint8_t> props = SerializeProps(c->props);
    return InTransaction([&](sqlite3* db) {
        Statement st(db, "UPDATE cert_store_certs SET props = ?1 WHERE id = ?2");
        st.Bind(1, props.data(), props.size()).Bind(2, static_cast<sqlite3_int64>(c->rowId));
        return st.Run();
    });
}

HCERTSTORE OpenMemoryStore() {
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Store* s = new Store();
    LiveStores().insert(s);
    return s;
}

BOOL AddContext(HCERTSTORE store, Context* added, DWORD disposition, PCCERT_CONTEXT* out) {
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Store* s = StoreOf(store);
    if (s == nullptr) {
        Release(added);
        return FALSE;
    }
    return Add(s, added, disposition, out);
}

}  // namespace quill_cert

using namespace quill_cert;

extern "C" HCERTSTORE WINAPI CertOpenStore(LPCSTR lpszStoreProvider, DWORD /*dwEncodingType*/,
                                           HCRYPTPROV_LEGACY /*hCryptProv*/, DWORD dwFlags,
                                           const void* pvPara) {
    if (lpszStoreProvider == CERT_STORE_PROV_MEMORY)
        return OpenMemoryStore();
    if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W &&
        lpszStoreProvider != CERT_STORE_PROV_SYSTEM_A) {
        SetLastError(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
        return nullptr;
    }
    DWORD location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (pvPara == nullptr || (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER)) {
        // Only the current user's stores exist in this layer.
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::wstring name = lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W
                            ? std::wstring(static_cast<LPCWSTR>(pvPara))
                            : Utf8ToWide(static_cast<LPCSTR>(pvPara));
    if (name.empty()) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    if (dwFlags & CERT_STORE_DELETE_FLAG) {
        if (DeleteSystemStore(name))
            SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Store* s = new Store();
    s->systemName = name;
    s->persistent = true;
    s->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
    LiveStores().insert(s);
    if (!LoadSystemStore(s)) {
        DWORD error = GetLastError();
        CertCloseStore(s, 0);
        SetLastError(error);
        return nullptr;
    }
    return s;
}

extern "C" HCERTSTORE WINAPI CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv,
                                                  LPCWSTR szSubsystemProtocol) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, hProv,
                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                         szSubsystemProtocol);
}

extern "C" HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv,
                                                  LPCSTR szSubsystemProtocol) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, hProv,
                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                         szSubsystemProtocol);
}

extern "C" HCERTSTORE WINAPI CertDuplicateStore(HCERTSTORE hCertStore) {
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Store* s = StoreOf(hCertStore);
    if (s == nullptr)
        return nullptr;
    ++s->handles;
    return s;
}

extern "C" BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    if (hCertStore == nullptr)
        return TRUE;
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Store* s = StoreOf(hCertStore);
    if (s == nullptr)
        return FALSE;
    if (--s->handles > 0)
        return TRUE;
    // The store lets go of its slots; contexts still held keep it alive and stay members of the
    // closed store: deleting one or setting a property still reaches the database.
    std::deque<Slot>().swap(s->certs);
    s->arena.Clear();
    s->arenaWasted = 0;
    bool pending = s->liveContexts > 0;
    FreeStoreIfUnused(s);
    if (pending && (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
        return FALSE;
    }
    return TRUE;
}

extern "C" PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                             PCCERT_CONTEXT pPrevCertContext) {
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Store* s = StoreOf(hCertStore);
    uint64_t after = 0;
    if (pPrevCertContext != nullptr) {
        Context* prev = ContextOf(pPrevCertContext);
        if (prev == nullptr)
            return nullptr;
        if (prev->store != s) {
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
        after = prev->seq;
        Release(prev);  // the enumeration's reference passes on to the next context
    }
    if (s == nullptr)
        return nullptr;
    // A walk asks for the context after the one it was given last: that one's place is checked
    // first, so a walk costs no search (which touches contexts all over memory) per step.
    size_t next = s->enumHint + 1;
    if (pPrevCertContext == nullptr) {
        next = 0;
    } else if (s->enumHint >= s->certs.size() || s->certs[s->enumHint].seq != after) {
        next = static_cast<size_t>(Position(s, after + 1) - s->certs.begin());
    }
    while (next < s->certs.size()) {
        Context* c = Materialize(s, next);
        if (c != nullptr) {
            s->enumHint = next;
            return &c->pub;
        }
        EraseSlot(s, next);  // a stored row that is no certificate is left out
    }
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
}

extern "C" BOOL WINAPI CertAddEncodedCertificateToStore(HCERTSTORE hCertStore,
                                                        DWORD dwCertEncodingType,
                                                        const BYTE* pbCertEncoded,
                                                        DWORD cbCertEncoded, DWORD dwAddDisposition,
                                                        PCCERT_CONTEXT* ppCertContext) {
    if (ppCertContext != nullptr)
        *ppCertContext = nullptr;
    if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        if (StoreOf(hCertStore) == nullptr)
            return FALSE;
    }
    Context* c = NewContext(pbCertEncoded, cbCertEncoded);
    if (c == nullptr)
        return FALSE;
    return AddContext(hCertStore, c, dwAddDisposition, ppCertContext);
}

extern "C" BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE hCertStore,
                                                        PCCERT_CONTEXT pCertContext,
                                                        DWORD dwAddDisposition,
                                                        PCCERT_CONTEXT* ppStoreContext) {
    if (ppStoreContext != nullptr)
        *ppStoreContext = nullptr;
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Context* source = ContextOf(pCertContext);
    if (source == nullptr || StoreOf(hCertStore) == nullptr)
        return FALSE;
    Context* c = NewContext(source->encoded.data(), source->encoded.size());
    if (c == nullptr)
        return FALSE;
    c->props = source->props;
    return AddContext(hCertStore, c, dwAddDisposition, ppStoreContext);
}

extern "C" BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Context* c = ContextOf(pCertContext);
    if (c == nullptr)
        return FALSE;
    Store* s = c->store;
    BOOL ok = TRUE;
    DWORD error = ERROR_SUCCESS;
    if (s != nullptr && c->inStore) {
        if (ReadOnly(s)) {
            ok = FALSE;
            error = ERROR_ACCESS_DENIED;
        } else if (!DeleteRow(s, c)) {
            ok = FALSE;
            error = GetLastError();
        } else {
            c->rowId = 0;
            Unlink(s, c);
        }
    }
    // The context passed in is always released, whether or not the delete succeeded.
    Release(c);
    if (!ok)
        SetLastError(error);
    return ok;
}

namespace {

// Two empty blobs are equal without a look at their pointers, which may then be null.
bool SameBlob(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
    return a.cbData == b.cbData && (a.cbData == 0 || memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

bool FindMatches(const Context* c, DWORD type, const void* para) {
    switch (type) {
        case CERT_FIND_ANY:
            return true;
        case CERT_FIND_SHA1_HASH: {
            const auto* hash = static_cast<const CRYPT_HASH_BLOB*>(para);
            std::vector<uint8_t> mine = Sha1(c->encoded);
            return hash->cbData == mine.size() &&
                   memcmp(hash->pbData, mine.data(), mine.size()) == 0;
        }
        case CERT_FIND_SUBJECT_CERT: {
            const auto* id = static_cast<const CERT_INFO*>(para);
            return SameBlob(id->Issuer, c->info.Issuer) &&
                   SameBlob(id->SerialNumber, c->info.SerialNumber);
        }
        case CERT_FIND_EXISTING: {
            const Context* other = ContextOf(static_cast<PCCERT_CONTEXT>(para));
            return other != nullptr && other->encoded == c->encoded;
        }
        default:
            return false;
    }
}

}  // namespace

extern "C" PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE hCertStore,
                                                            DWORD /*dwCertEncodingType*/,
                                                            DWORD /*dwFindFlags*/, DWORD dwFindType,
                                                            const void* pvFindPara,
                                                            PCCERT_CONTEXT pPrevCertContext) {
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    if (dwFindType != CERT_FIND_ANY && dwFindType != CERT_FIND_SHA1_HASH &&
        dwFindType != CERT_FIND_SUBJECT_CERT && dwFindType != CERT_FIND_EXISTING) {
        CertFreeCertificateContext(pPrevCertContext);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    if (dwFindType != CERT_FIND_ANY && pvFindPara == nullptr) {
        CertFreeCertificateContext(pPrevCertContext);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    PCCERT_CONTEXT c = pPrevCertContext;
    while ((c = CertEnumCertificatesInStore(hCertStore, c)) != nullptr)
        if (FindMatches(ContextOf(c), dwFindType, pvFindPara))
            return c;
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
}

extern "C" BOOL WINAPI CertControlStore(HCERTSTORE hCertStore, DWORD /*dwFlags*/, DWORD dwCtrlType,
                                        const void* /*pvCtrlPara*/) {
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Store* s = StoreOf(hCertStore);
    if (s == nullptr)
        return FALSE;
    switch (dwCtrlType) {
        case CERT_STORE_CTRL_COMMIT:
            return TRUE;  // every change is written at once
        case CERT_STORE_CTRL_RESYNC: {
            if (!s->persistent)
                return TRUE;
            // Contexts still held leave the store; the rows are read again.
            for (Slot& slot : s->certs)
                if (slot.live != nullptr)
                    slot.live->inStore = false;
            s->certs.clear();
            s->arena.Clear();
            s->arenaWasted = 0;
            return LoadSystemStore(s) ? TRUE : FALSE;
        }
        default:
            SetLastError(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
            return FALSE;
    }
}

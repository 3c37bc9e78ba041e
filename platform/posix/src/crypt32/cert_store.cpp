// The certificate store entry points: each checks its handles and arguments and hands the work
// to the store's own operations (cert_store.h). What every kind of store shares lives here too:
// the disposition rules of an add, the one context per held entry, and the reference counting.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <unordered_set>

#include "cert_context.h"
#include "entry_point.h"
#include "cert_hash.h"
#include "utf8.h"

using quill::posix::Channel;
using quill::posix::Fail;
using quill::posix::FailWith;
using quill::posix::Guard;

namespace quill::posix::cert {

namespace {

// Certificate stores are opened, searched, changed and closed here, under the one recursive
// CertLock. A handle is the Store's own address, and StoreOf accepts it only while it is in the
// live set and has an open handle. Adds pass through AddToStore to the store's Add, and contexts
// handed out come from ContextFor, which shares one context per entry. Walks take back the
// previous context and return the next, and the general find is built on that walk. A store has
// two counts: handles decides whether it can be used, refs_ when its memory goes.
std::unordered_set<const Store*>& LiveStores() {
    // Never deleted, so a store destroyed while the program exits still finds the set to erase
    // itself from.
    static auto* live = new std::unordered_set<const Store*>();
    return *live;
}

// Relies on the dispositions from CERT_STORE_ADD_NEW to the inheriting replace being consecutive
// numbers. Zero is refused, and so are the NEWER dispositions, which lie above the range.
bool ValidDisposition(DWORD disposition) {
    return disposition >= CERT_STORE_ADD_NEW &&
           disposition <= CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES;
}

// Adds cert with its properties to s; *out (when asked for) gets the stored context.
BOOL AddToStore(Store* s, std::shared_ptr<const CertData> cert, Props props, DWORD disposition,
                PCCERT_CONTEXT* out) {
    // Has to come before the add, because DecideAdd treats a disposition it does not name as a
    // replacement.
    if (!ValidDisposition(disposition)) {
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    }
    std::shared_ptr<Entry> entry = s->Add(std::move(cert), std::move(props), disposition);
    if (entry == nullptr)
        return FALSE;
    // A context is made only on request, since the caller must release the reference it gets here.
    if (out != nullptr)
        *out = &s->ContextFor(std::move(entry))->pub;
    return TRUE;
}

}  // namespace

// Turns a disposition into what to do, given whether the store already has the certificate.
// CERT_STORE_ADD_NEW gives kInsert when it is absent and kRefuse when it is present, while
// CERT_STORE_ADD_ALWAYS inserts a second copy.
AddAction DecideAdd(DWORD disposition, bool exists) {
    if (!exists || disposition == CERT_STORE_ADD_ALWAYS)
        return AddAction::kInsert;
    switch (disposition) {
        case CERT_STORE_ADD_NEW:
            return AddAction::kRefuse;
        case CERT_STORE_ADD_USE_EXISTING:
            return AddAction::kUseExisting;
        case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
            return AddAction::kReplaceInherit;
        // After ValidDisposition only CERT_STORE_ADD_REPLACE_EXISTING can arrive here.
        default:
            return AddAction::kReplace;
    }
}

Store::Store() {
    // From here on StoreOf can recognise this address. The set has no lock of its own, so stores
    // are to be created with CertLock held.
    LiveStores().insert(this);
}

Store::~Store() {
    // Once erased, an old handle to this address is refused by a lookup alone, without reading
    // freed memory.
    LiveStores().erase(this);
}

void Store::Unref() {
    // The store may be gone after this, so a caller may go on using it only if another reference
    // is known to remain.
    if (--refs_ == 0)
        delete this;
}

// Asking twice for the same entry gives the same context with its count raised, so the caller owes
// one release per call.
Context* Store::ContextFor(std::shared_ptr<Entry> entry) {
    auto it = handedOut_.find(entry.get());
    if (it != handedOut_.end()) {
        ++it->second->refs;
        return it->second;
    }
    Context* c = NewContext(std::move(entry), this);
    // The key is read from the new context because entry has been moved from. The context holds
    // the entry, so this address cannot pass to another entry while the context exists.
    handedOut_[c->entry.get()] = c;
    return c;
}

void Store::ContextReleased(Context& c) {
    auto it = handedOut_.find(c.entry.get());
    // The entry may be mapped to a different context, or to none; only a mapping to this very
    // context is dropped. The next ContextFor then makes a new one.
    if (it != handedOut_.end() && it->second == &c)
        handedOut_.erase(it);
}

// Turns a handle into its store, or sets E_INVALIDARG and gives null. The caller must hold
// CertLock, and the result is good only until the lock is let go.
Store* StoreOf(HCERTSTORE store) {
    auto* s = static_cast<Store*>(store);
    // The order matters: handles may be read only once the set has shown that the address is a
    // live store. A closed store that contexts keep alive is in the set with handles at 0, and is
    // refused too.
    if (s == nullptr || LiveStores().count(s) == 0 || s->handles <= 0) {
        return FailWith(static_cast<DWORD>(E_INVALIDARG), nullptr);
    }
    return s;
}

// Closes the one handle left on a store marked ownedByContexts once no context is held. With two
// handles open, or a context still out, nothing happens.
void CloseWhenUnheld(Store* s) {
    if (s == nullptr || !s->ownedByContexts || s->handles != 1 || s->HeldByContexts())
        return;
    // The handle count falls first, so the store is already unusable by handle while Closed runs.
    // Unref comes last because it may delete the store.
    s->handles = 0;
    s->Closed();
    s->Unref();
}

HCERTSTORE OpenMemoryStore() {
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    return NewMemoryStore();
}

// Takes over the caller's reference to added: it is released whether the add succeeds, fails or
// meets a bad handle.
BOOL AddContext(HCERTSTORE store, Context* added, DWORD disposition, PCCERT_CONTEXT* out) {
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    if (out != nullptr)
        *out = nullptr;
    Store* s = StoreOf(store);
    BOOL ok =
        s != nullptr && AddToStore(s, added->entry->cert, added->entry->props, disposition, out);
    // Saved because the release may change the last error, and the caller needs the one from the
    // add.
    DWORD error = GetLastError();
    Release(added);
    SetLastError(error);
    return ok;
}

}  // namespace quill::posix::cert

using namespace quill::posix;
using namespace quill::posix::cert;

extern "C" HCERTSTORE WINAPI CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                                           HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                                           const void* pvPara) {
    const Call call =
        Called(__func__, lpszStoreProvider, dwEncodingType, hCryptProv, dwFlags, pvPara);
    return Guard(Channel::kStore, call, HCERTSTORE{nullptr}, [&]() -> HCERTSTORE {
        // The predefined providers are small numbers cast to pointers, so they are compared as
        // pointers and never read as text. A provider given by name matches none of them and is
        // reported as not implemented.
        if (lpszStoreProvider == CERT_STORE_PROV_MEMORY)
            return OpenMemoryStore();
        if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W &&
            lpszStoreProvider != CERT_STORE_PROV_SYSTEM_A) {
            return FailWith(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), nullptr);
        }
        DWORD location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
        // A location of 0 is taken as the current user.
        if (pvPara == nullptr || (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER)) {
            // Only the current user's stores exist in this layer.
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
        // The provider decides how pvPara is read: as wide text for the W form, as UTF-8 for the A
        // form.
        std::wstring name = lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W
                                ? std::wstring(static_cast<LPCWSTR>(pvPara))
                                : quill::posix::utf8::ToWide(static_cast<LPCSTR>(pvPara));
        if (name.empty()) {
            return FailWith(static_cast<DWORD>(E_INVALIDARG), nullptr);
        }
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        // A delete gives null even when it succeeds, as there is no store to return. The caller
        // tells the outcomes apart by the last error, which is why success sets it explicitly.
        if (dwFlags & CERT_STORE_DELETE_FLAG) {
            if (DeleteSystemStore(name))
                SetLastError(ERROR_SUCCESS);
            return nullptr;
        }
        return OpenSystemStore(name, (dwFlags & CERT_STORE_READONLY_FLAG) != 0,
                               (dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) != 0);
    });
}

extern "C" HCERTSTORE WINAPI CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv,
                                                  LPCWSTR szSubsystemProtocol) {
    const Call call = Called(__func__, hProv, szSubsystemProtocol);
    return Guard(Channel::kStore, call, HCERTSTORE{nullptr}, [&]() -> HCERTSTORE {
        // A null or empty name is refused inside CertOpenStore, so it needs no check here.
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, hProv,
                             CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                             szSubsystemProtocol);
    });
}

extern "C" HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv,
                                                  LPCSTR szSubsystemProtocol) {
    const Call call = Called(__func__, hProv, szSubsystemProtocol);
    return Guard(Channel::kStore, call, HCERTSTORE{nullptr}, [&]() -> HCERTSTORE {
        // Differs from the W form in the provider alone, which makes CertOpenStore read the name
        // as UTF-8.
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, hProv,
                             CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                             szSubsystemProtocol);
    });
}

// The duplicate is the same pointer, so two handles cannot be told apart; each needs its own
// CertCloseStore.
extern "C" HCERTSTORE WINAPI CertDuplicateStore(HCERTSTORE hCertStore) {
    const Call call = Called(__func__, hCertStore);
    return Guard(Channel::kStore, call, HCERTSTORE{nullptr}, [&]() -> HCERTSTORE {
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        Store* s = StoreOf(hCertStore);
        if (s == nullptr)
            return nullptr;
        // Both counts rise together because a close lowers both. Raising handles alone would let
        // the first close free a store that is still open.
        ++s->handles;
        s->AddRef();
        return s;
    });
}

extern "C" BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    const Call call = Called(__func__, hCertStore, dwFlags);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        // Closing a null handle succeeds and does nothing.
        if (hCertStore == nullptr)
            return TRUE;
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        Store* s = StoreOf(hCertStore);
        if (s == nullptr)
            return FALSE;
        // Worked out before the counts change. With two handles, last is false and pending true;
        // with one handle and no contexts held, it is the other way round.
        bool last = s->handles == 1;
        // Contexts still held keep the store alive and stay its members: deleting one or setting a
        // property still reaches the database. Another open handle (a duplicate) keeps it too.
        bool pending = !last || s->HeldByContexts();
        --s->handles;
        // Must run before Unref, which may delete the store.
        if (last)
            s->Closed();
        s->Unref();
        // s may be used after Unref only because another handle, with its own reference, is still
        // open. If that handle is the one kept for contexts and none is held, it is closed now.
        if (!last)
            CloseWhenUnheld(s);
        // The flag changes just the answer: the handle has been closed by now even when FALSE is
        // returned.
        if (pending && (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG)) {
            return Fail(static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
        }
        return TRUE;
    });
}

extern "C" PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                             PCCERT_CONTEXT pPrevCertContext) {
    const Call call = Called(__func__, hCertStore, pPrevCertContext);
    return Guard(Channel::kStore, call, PCCERT_CONTEXT{nullptr}, [&]() -> PCCERT_CONTEXT {
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        Store* s = StoreOf(hCertStore);
        std::shared_ptr<Entry> prev;
        if (pPrevCertContext != nullptr) {
            Context* c = ContextOf(pPrevCertContext);
            if (c == nullptr)
                return nullptr;
            if (c->store.get() != s) {
                return FailWith(static_cast<DWORD>(E_INVALIDARG), nullptr);
            }
            // The entry is kept as the place in the walk before the context goes, since the
            // release may free the context.
            prev = c->entry;
            Release(c);  // the enumeration's reference passes on to the next context
        }
        if (s == nullptr)
            return nullptr;
        // With no previous context the walk starts at the first entry.
        std::shared_ptr<Entry> next = s->Next(prev.get());
        // The end of the walk is reported as CRYPT_E_NOT_FOUND, which tells it from a bad
        // argument.
        if (next == nullptr) {
            return FailWith(static_cast<DWORD>(CRYPT_E_NOT_FOUND), nullptr);
        }
        return &s->ContextFor(std::move(next))->pub;
    });
}

extern "C" BOOL WINAPI CertAddEncodedCertificateToStore(HCERTSTORE hCertStore,
                                                        DWORD dwCertEncodingType,
                                                        const BYTE* pbCertEncoded,
                                                        DWORD cbCertEncoded, DWORD dwAddDisposition,
                                                        PCCERT_CONTEXT* ppCertContext) {
    const Call call = Called(__func__, hCertStore, dwCertEncodingType, pbCertEncoded, cbCertEncoded,
                             dwAddDisposition, ppCertContext);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        // Cleared before any check, so that every failure leaves the caller with null rather than
        // an old pointer.
        if (ppCertContext != nullptr)
            *ppCertContext = nullptr;
        // Only the low half of the value is compared, so X509_ASN_ENCODING combined with
        // PKCS_7_ASN_ENCODING, 0x00010001, passes as 1.
        if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING) {
            return Fail(static_cast<DWORD>(E_INVALIDARG));
        }
        {
            // A bad handle is reported before the bytes are looked at. The lock is let go again so
            // that parsing does not hold up other threads.
            std::lock_guard<std::recursive_mutex> lock(CertLock());
            if (StoreOf(hCertStore) == nullptr)
                return FALSE;
        }
        std::shared_ptr<const CertData> cert = CertData::Parse(pbCertEncoded, cbCertEncoded);
        if (cert == nullptr)
            return FALSE;
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        // Looked up again because another thread may have closed the store during the parse; the
        // first answer no longer counts.
        Store* s = StoreOf(hCertStore);
        return s != nullptr &&
               AddToStore(s, std::move(cert), Props(), dwAddDisposition, ppCertContext);
    });
}

extern "C" BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE hCertStore,
                                                        PCCERT_CONTEXT pCertContext,
                                                        DWORD dwAddDisposition,
                                                        PCCERT_CONTEXT* ppStoreContext) {
    const Call call = Called(__func__, hCertStore, pCertContext, dwAddDisposition, ppStoreContext);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        if (ppStoreContext != nullptr)
            *ppStoreContext = nullptr;
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        // The source context stays the caller's and is not released here, unlike in AddContext.
        Context* source = ContextOf(pCertContext);
        Store* s = StoreOf(hCertStore);
        if (source == nullptr || s == nullptr)
            return FALSE;
        // The store keeps a copy: the certificate (never changed, so shared) and its properties.
        return AddToStore(s, source->entry->cert, source->entry->props, dwAddDisposition,
                          ppStoreContext);
    });
}

extern "C" BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    const Call call = Called(__func__, pCertContext);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        Context* c = ContextOf(pCertContext);
        if (c == nullptr)
            return FALSE;
        // A context that belongs to no store has nothing to be removed from and counts as deleted.
        // The removal needs c->entry, so it comes before the release.
        BOOL ok = !c->store || c->store->Remove(*c->entry);
        // The release may overwrite the reason for a failed removal, so the reason is kept and put
        // back.
        DWORD error = GetLastError();
        // The context passed in is always released, whether or not the delete succeeded.
        Release(c);
        if (!ok)
            SetLastError(error);
        return ok;
    });
}

namespace {

// Compares byte for byte, so names that differ only in letter case or string type are different.
// Two empty blobs are equal whatever their pointers, and memcmp never sees a null one.
bool SameBlob(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
    return a.cbData == b.cbData && (a.cbData == 0 || memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// Letters folded for a comparison that ignores their case: Unicode's simple lower case where
// the C library has a UTF-8 locale, else ASCII's.
std::wstring Folded(std::wstring text) {
    // Made once and kept for the life of the process. It is null where the system lacks that
    // locale, and then letters outside A to Z keep their case.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    for (wchar_t& ch : text)
        ch = utf8 != locale_t{} ? static_cast<wchar_t>(towlower_l(static_cast<wint_t>(ch), utf8))
                                : (ch >= L'A' && ch <= L'Z' ? ch - L'A' + L'a' : ch);
    return text;
}

// The name as CERT_SIMPLE_NAME_STR writes it, folded.
std::wstring FoldedSimpleName(const CERT_NAME_BLOB& name) {
    // Copied because CertNameToStrW takes a pointer to a blob that is not const.
    CERT_NAME_BLOB blob = name;
    // The first call only measures, and its count includes the terminator: "Ab" gives 3.
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_SIMPLE_NAME_STR, nullptr, 0);
    std::wstring text(n, L'\0');
    if (n > 0)
        CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_SIMPLE_NAME_STR, &text[0], n);
    // Cuts the text at the terminator counted in n, so "Ab" ends up with length 2.
    text.resize(wcslen(text.c_str()));
    return Folded(std::move(text));
}

// The value of the certificate's extension of that OID (content bytes), or null.
const ParsedExtension* ExtensionOf(const CertData& cert, const std::vector<uint8_t>& oid) {
    // oid holds the identifier's content bytes without tag and length. The first match wins, and
    // the pointer is into cert, so it must not outlive it.
    for (const ParsedExtension& e : cert.parsed.extensions)
        if (e.oid.size == oid.size() && memcmp(e.oid.data, oid.data(), oid.size()) == 0)
            return &e;
    return nullptr;
}

// The key identifier of a certificate: its subject key identifier, else the SHA-1 of its public
// key's bits (what CERT_KEY_IDENTIFIER_PROP_ID gives for such a certificate).
std::vector<uint8_t> KeyIdentifierOf(const CertData& cert) {
    static const std::vector<uint8_t> kSki = {0x55, 0x1D, 0x0E};
    // The extension's value is itself an encoded OCTET STRING, and the identifier is what is
    // inside. If it cannot be decoded, the hash below is used instead of failing.
    if (const ParsedExtension* e = ExtensionOf(cert, kSki)) {
        der::Reader r(e->value);
        der::Element id;
        std::vector<uint8_t> value;
        if (r.Expect(der::kOctetString, &id) && der::OctetStringValue(id, &value))
            return value;
    }
    const der::Span& key = cert.parsed.publicKey;  // the unused-bits count first
    // The leading count byte is not part of the key, so the hash starts after it. An empty key
    // gives an empty identifier, which also keeps size - 1 from wrapping round.
    return key.size > 0 ? Sha1(key.data + 1, key.size - 1) : std::vector<uint8_t>();
}

// Whether candidate is the issuer of subject: its subject is the subject's issuer, and where the
// subject names its authority's key (an authority key identifier), that key is the candidate's.
bool IsIssuerOf(const CertData& candidate, const CertData& subject) {
    if (!SameBlob(subject.info.Issuer, candidate.info.Subject))
        return false;
    static const std::vector<uint8_t> kAki = {0x55, 0x1D, 0x23};
    const ParsedExtension* aki = ExtensionOf(subject, kAki);
    // Without the extension the matching name is enough.
    if (aki == nullptr)
        return true;
    der::Reader outer(aki->value);
    der::Element seq, field;
    bool present = false;
    if (!outer.Expect(der::kSequence, &seq))
        return true;  // an identifier that cannot be read names no key: the name decides
    der::Reader fields(seq.content);
    // The key identifier is an optional field. An extension that names only the authority's issuer
    // and serial number leaves the decision to the name.
    if (!fields.Optional(der::ContextTag(0, false), &field, &present) || !present)
        return true;
    std::vector<uint8_t> want(field.content.data, field.content.data + field.content.size);
    // This tells apart two authorities with the same name but different keys, such as one before
    // and after a change of key.
    return KeyIdentifierOf(candidate) == want;
}

// What a find type compares: the find text folded once, for the _STR types.
struct FindKey {
    DWORD type;
    // Borrowed from the caller of the search and valid only during it; its real type depends on
    // the find type.
    const void* para;
    std::wstring text;
};

// Expects a type and parameter that CertFindCertificateInStore has already checked: para is cast
// and read here without a null test.
bool FindMatches(const Context* c, const FindKey& key) {
    const CertData& cert = c->cert();
    const void* para = key.para;
    switch (key.type) {
        case CERT_FIND_SUBJECT_NAME:
            return SameBlob(*static_cast<const CERT_NAME_BLOB*>(para), cert.info.Subject);
        case CERT_FIND_ISSUER_NAME:
            return SameBlob(*static_cast<const CERT_NAME_BLOB*>(para), cert.info.Issuer);
        case CERT_FIND_SUBJECT_STR_A:
        case CERT_FIND_SUBJECT_STR_W:
            // A match anywhere in the name counts: "acme" finds "Acme Root CA". An empty text is
            // found in every name.
            return FoldedSimpleName(cert.info.Subject).find(key.text) != std::wstring::npos;
        case CERT_FIND_ISSUER_STR_A:
        case CERT_FIND_ISSUER_STR_W:
            return FoldedSimpleName(cert.info.Issuer).find(key.text) != std::wstring::npos;
        case CERT_FIND_ISSUER_OF: {
            // The roles are turned round here: para is the subject, and the certificate from the
            // store is tried as its issuer.
            const Context* subject = ContextOf(static_cast<PCCERT_CONTEXT>(para));
            return subject != nullptr && IsIssuerOf(cert, subject->cert());
        }
        case CERT_FIND_ANY:
            return true;
        case CERT_FIND_SHA1_HASH: {
            const auto* hash = static_cast<const CRYPT_HASH_BLOB*>(para);
            std::vector<uint8_t> mine = Sha1(cert.encoded);
            // The length is compared first, so pbData is read only when it is said to hold a full
            // 20-byte SHA-1.
            return hash->cbData == mine.size() &&
                   memcmp(hash->pbData, mine.data(), mine.size()) == 0;
        }
        case CERT_FIND_SUBJECT_CERT: {
            // Issuer and serial number together identify the certificate; the other fields of the
            // CERT_INFO are not read.
            const auto* id = static_cast<const CERT_INFO*>(para);
            return SameBlob(id->Issuer, cert.info.Issuer) &&
                   SameBlob(id->SerialNumber, cert.info.SerialNumber);
        }
        case CERT_FIND_EXISTING: {
            const Context* other = ContextOf(static_cast<PCCERT_CONTEXT>(para));
            // Equal means the same encoded bytes; properties play no part.
            return other != nullptr && other->cert().encoded == cert.encoded;
        }
        default:
            return false;
    }
}

// The store's first certificate after prev (from the start when null) with that serial number,
// through the store's own lookup. prev is released, as a walk releases it.
PCCERT_CONTEXT FindBySerial(HCERTSTORE hCertStore, const CRYPT_INTEGER_BLOB& serial,
                            PCCERT_CONTEXT pPrev) {
    Store* s = StoreOf(hCertStore);
    std::shared_ptr<Entry> prev;
    if (pPrev != nullptr) {
        Context* c = ContextOf(pPrev);
        if (c == nullptr)
            return nullptr;
        if (c->store.get() != s)
            return FailWith(static_cast<DWORD>(E_INVALIDARG), nullptr);
        // Holds the entry across the release, so FindSerial still has a valid place to continue
        // from.
        prev = c->entry;
        Release(c);
    }
    if (s == nullptr)
        return nullptr;
    // Checked before a range is built from the pointer. A null pointer with length 0 passes and
    // searches for an empty serial.
    if (serial.cbData != 0 && serial.pbData == nullptr)
        return FailWith(static_cast<DWORD>(E_INVALIDARG), nullptr);
    // Kept most significant byte first, as the certificate encodes it.
    std::vector<uint8_t> bigEndian(serial.pbData, serial.pbData + serial.cbData);
    // The blob has its least significant byte first, as in CERT_INFO: 34 12 is turned into 12 34
    // for the lookup.
    std::reverse(bigEndian.begin(), bigEndian.end());
    std::shared_ptr<Entry> found = s->FindSerial(bigEndian, prev.get());
    if (found == nullptr)
        return FailWith(static_cast<DWORD>(CRYPT_E_NOT_FOUND), nullptr);
    return &s->ContextFor(std::move(found))->pub;
}

}  // namespace

extern "C" PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE hCertStore,
                                                            DWORD dwCertEncodingType,
                                                            DWORD dwFindFlags, DWORD dwFindType,
                                                            const void* pvFindPara,
                                                            PCCERT_CONTEXT pPrevCertContext) {
    const Call call = Called(__func__, hCertStore, dwCertEncodingType, dwFindFlags, dwFindType,
                             pvFindPara, pPrevCertContext);
    return Guard(Channel::kStore, call, PCCERT_CONTEXT{nullptr}, [&]() -> PCCERT_CONTEXT {
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        static const DWORD kTypes[] = {
            CERT_FIND_ANY,           CERT_FIND_SHA1_HASH,     CERT_FIND_SUBJECT_CERT,
            CERT_FIND_EXISTING,      CERT_FIND_SUBJECT_NAME,  CERT_FIND_ISSUER_NAME,
            CERT_FIND_SUBJECT_STR_A, CERT_FIND_SUBJECT_STR_W, CERT_FIND_ISSUER_STR_A,
            CERT_FIND_ISSUER_STR_W,  CERT_FIND_ISSUER_OF,     CERT_FIND_QUILL_SERIAL_NUMBER};
        // Checked before the walk because FindMatches answers false for an unknown type, which
        // would look like a certificate not found.
        if (std::find(std::begin(kTypes), std::end(kTypes), dwFindType) == std::end(kTypes)) {
            // The previous context is used up even when the call is refused. It is freed before
            // the error is set, since freeing may change the last error.
            CertFreeCertificateContext(pPrevCertContext);
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
        // CERT_FIND_ANY is the one type that reads no parameter; the others would read through the
        // null pointer.
        if (dwFindType != CERT_FIND_ANY && pvFindPara == nullptr) {
            CertFreeCertificateContext(pPrevCertContext);
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
        // Goes to the store's own serial lookup instead of comparing every certificate.
        // FindBySerial releases the previous context itself.
        if (dwFindType == CERT_FIND_QUILL_SERIAL_NUMBER)
            return FindBySerial(hCertStore, *static_cast<const CRYPT_INTEGER_BLOB*>(pvFindPara),
                                pPrevCertContext);
        // The text is folded here once for the whole walk; only the certificates' names are folded
        // at each step.
        FindKey key{dwFindType, pvFindPara, {}};
        if (dwFindType == CERT_FIND_SUBJECT_STR_A || dwFindType == CERT_FIND_ISSUER_STR_A)
            key.text = Folded(quill::posix::utf8::ToWide(static_cast<LPCSTR>(pvFindPara)));
        else if (dwFindType == CERT_FIND_SUBJECT_STR_W || dwFindType == CERT_FIND_ISSUER_STR_W)
            key.text = Folded(static_cast<LPCWSTR>(pvFindPara));
        // An unusable subject is an error in the argument. Left to FindMatches, it would merely
        // match nothing.
        if (dwFindType == CERT_FIND_ISSUER_OF &&
            ContextOf(static_cast<PCCERT_CONTEXT>(pvFindPara)) == nullptr) {
            CertFreeCertificateContext(pPrevCertContext);
            return FailWith(static_cast<DWORD>(E_INVALIDARG), nullptr);
        }
        PCCERT_CONTEXT c = pPrevCertContext;
        // Each pass hands the rejected context back to the enumeration, which releases it, so only
        // the match is left for the caller to free. The enumeration takes CertLock again, which
        // works because the lock is recursive.
        while ((c = CertEnumCertificatesInStore(hCertStore, c)) != nullptr)
            if (FindMatches(ContextOf(c), key))
                return c;
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    });
}

extern "C" BOOL WINAPI CertControlStore(HCERTSTORE hCertStore, DWORD dwFlags, DWORD dwCtrlType,
                                        const void* pvCtrlPara) {
    const Call call = Called(__func__, hCertStore, dwFlags, dwCtrlType, pvCtrlPara);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        // The handle is checked before the control type, so even a commit, which has nothing to
        // do, fails on a closed store.
        Store* s = StoreOf(hCertStore);
        if (s == nullptr)
            return FALSE;
        switch (dwCtrlType) {
            case CERT_STORE_CTRL_COMMIT:
                return TRUE;  // every change is written at once
            case CERT_STORE_CTRL_RESYNC:
                return s->Resync() ? TRUE : FALSE;
            default:
                return Fail(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
        }
    });
}

// Certificate contexts: creation, reference counting, and the context properties
// (CERT_KEY_PROV_INFO_PROP_ID kept in a serialized form and handed out as one block,
// CERT_HASH_PROP_ID computed on demand). A context of a store changes its certificate's
// properties through the store, which writes them where it keeps them.
#include <cstring>
#include <unordered_map>

#include "cert_context.h"
#include "entry_point.h"
#include "cert_hash.h"

using quill::posix::Channel;
using quill::posix::Fail;
using quill::posix::FailWith;
using quill::posix::Guard;
using quill::posix::kCrypt32Sizes;
using quill::posix::ReturnBytes;
using quill::posix::ReturnSized;

namespace quill::posix::cert {

namespace {

// Maps the public struct handed to callers back to the Context around it. The map has no lock of
// its own, so its users must hold CertLock(). It is allocated once and never destroyed, which
// keeps it usable while static objects are torn down at exit.
std::unordered_map<const CERT_CONTEXT*, Context*>& LiveContexts() {
    static auto* live = new std::unordered_map<const CERT_CONTEXT*, Context*>();
    return *live;
}

}  // namespace

// Guards the live map, the reference counts and the properties of entries. It is recursive so that
// a thread already holding it may enter another function that takes it, such as NewContext for raw
// bytes.
std::recursive_mutex& CertLock() {
    static auto* lock = new std::recursive_mutex();
    return *lock;
}

// Looks the pointer up by address without reading through it, so a pointer that is not in the map
// fails with E_INVALIDARG instead of being dereferenced. Hold CertLock() for as long as the result
// is used, since another thread's Release could delete it.
Context* ContextOf(PCCERT_CONTEXT ctx) {
    auto& live = LiveContexts();
    auto it = ctx == nullptr ? live.end() : live.find(ctx);
    if (it == live.end()) {
        return FailWith(static_cast<DWORD>(E_INVALIDARG), nullptr);
    }
    return it->second;
}

// The public struct points into the parsed certificate rather than copying it; those pointers stay
// good because the context keeps the entry, and the entry shares ownership of the CertData. The
// caller must hold CertLock(), as the live map is changed here.
Context* NewContext(std::shared_ptr<Entry> entry, Store* store) {
    std::unique_ptr<Context> c(new Context());
    const CertData& cert = *entry->cert;
    c->pub.dwCertEncodingType = X509_ASN_ENCODING;
    c->pub.pbCertEncoded = const_cast<BYTE*>(cert.encoded.data());
    c->pub.cbCertEncoded = static_cast<DWORD>(cert.encoded.size());
    c->pub.pCertInfo = const_cast<CERT_INFO*>(&cert.info);
    c->pub.hCertStore = store;
    c->entry = std::move(entry);
    c->store.reset(store);
    // Registered while the unique_ptr still owns the context, so a throwing insertion frees it
    // instead of leaking it.
    LiveContexts()[&c->pub] = c.get();
    return c.release();
}

// Makes a context without a store: hCertStore is null, and property changes stay in its own entry.
// Parsing comes before the lock, so other threads are not held up by it.
Context* NewContext(const uint8_t* data, size_t size) {
    std::shared_ptr<const CertData> cert = CertData::Parse(data, size);
    if (cert == nullptr)
        return nullptr;
    auto entry = std::make_shared<Entry>();
    entry->cert = std::move(cert);
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    return NewContext(std::move(entry), nullptr);
}

// Drops one reference and, at the last, takes the context apart. The caller must hold CertLock().
// The map entry goes first, so from then on ContextOf refuses the pointer.
void Release(Context* c) {
    if (--c->refs > 0)
        return;
    LiveContexts().erase(&c->pub);
    c->magic = 0;
    Store* owned = nullptr;  // alive past the delete: its contexts' handle holds it
    if (c->store) {
        // The store is told while the context is still whole; after the delete there would be
        // nothing left to pass.
        c->store->ContextReleased(*c);
        if (c->store->ownedByContexts && c->store->handles > 0)
            owned = c->store.get();
    }
    delete c;  // its reference on the store goes with it
    // This has to follow the delete, because until then the context's own reference still counts
    // on the store. owned is null unless the store belongs to its contexts and still has an open
    // handle.
    CloseWhenUnheld(owned);
}

}  // namespace quill::posix::cert

using namespace quill::posix;
using namespace quill::posix::cert;

extern "C" PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                              const BYTE* pbCertEncoded,
                                                              DWORD cbCertEncoded) {
    const Call call = Called(__func__, dwCertEncodingType, pbCertEncoded, cbCertEncoded);
    return Guard(Channel::kStore, call, PCCERT_CONTEXT{nullptr}, [&]() -> PCCERT_CONTEXT {
        // The macro keeps the low word, so the usual X509_ASN_ENCODING | PKCS_7_ASN_ENCODING
        // (0x00010001) passes as 0x0001.
        if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING) {
            return FailWith(static_cast<DWORD>(E_INVALIDARG), nullptr);
        }
        std::shared_ptr<const CertData> cert = CertData::Parse(pbCertEncoded, cbCertEncoded);
        if (cert == nullptr)
            return nullptr;
        // As on Windows, the context is the certificate of a memory store of its own, which the
        // context keeps open: hCertStore can be walked, duplicated and added to.
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        Store* store = NewMemoryStore();
        // Release reads this flag to decide whether the store's handle should be closed along with
        // its contexts.
        store->ownedByContexts = true;
        std::shared_ptr<Entry> entry = store->Add(std::move(cert), Props(), CERT_STORE_ADD_ALWAYS);
        if (entry == nullptr) {
            // With no context to own the store, it is closed here as an ordinary one. The error is
            // saved first because closing may overwrite it.
            store->ownedByContexts = false;
            DWORD error = GetLastError();
            CertCloseStore(store, 0);
            return FailWith(error, nullptr);
        }
        return &store->ContextFor(std::move(entry))->pub;
    });
}

// Returns the same pointer with one more reference, not a copy, so each duplicate needs its own
// CertFreeCertificateContext and property changes show through all of them.
extern "C" PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    const Call call = Called(__func__, pCertContext);
    return Guard(Channel::kStore, call, PCCERT_CONTEXT{nullptr}, [&]() -> PCCERT_CONTEXT {
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        Context* c = ContextOf(pCertContext);
        if (c == nullptr)
            return nullptr;
        ++c->refs;
        return pCertContext;
    });
}

extern "C" BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    const Call call = Called(__func__, pCertContext);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        // Freeing null succeeds without touching the lock; a pointer that is not live fails
        // through ContextOf.
        if (pCertContext == nullptr)
            return TRUE;
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        Context* c = ContextOf(pCertContext);
        if (c == nullptr)
            return FALSE;
        Release(c);
        return TRUE;
    });
}

extern "C" BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext,
                                                         DWORD dwPropId, void* pvData,
                                                         DWORD* pcbData) {
    const Call call = Called(__func__, pCertContext, dwPropId, pvData, pcbData);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        Context* c = ContextOf(pCertContext);
        if (c == nullptr || pcbData == nullptr) {
            return Fail(static_cast<DWORD>(E_INVALIDARG));
        }
        const Props& props = c->entry->props;
        auto it = props.find(dwPropId);
        // A stored SHA-1 value takes precedence. The computed one is returned without being
        // stored, so reading it never changes the properties.
        if (dwPropId == CERT_SHA1_HASH_PROP_ID && it == props.end()) {
            std::vector<uint8_t> hash = Sha1(c->cert().encoded);
            return ReturnBytes(kCrypt32Sizes, hash.data(), hash.size(), pvData, pcbData);
        }
        if (it == props.end()) {
            return Fail(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        }
        if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID)
            return ReturnBytes(kCrypt32Sizes, it->second, pvData, pcbData);
        // Unpacked once for the value it holds, then copied for each reader.
        auto& unpacked = c->entry->provInfo;
        // The unpacked form remembers the serialized bytes it came from. Setting the property
        // therefore needs no cache invalidation: different bytes fail this comparison and the
        // block is rebuilt at the next read. The cache sits on the entry, so contexts that share
        // an entry share it.
        if (unpacked == nullptr || unpacked->from != it->second) {
            DWORD size = 0;
            if (!KeyProvInfoSize(it->second, &size))
                return Fail(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
            // Built aside and moved in last, so an exception on the way leaves the earlier cached
            // block and its source bytes matching.
            auto fresh = std::make_unique<Entry::UnpackedProvInfo>();
            fresh->block.resize(size);
            UnpackKeyProvInfo(it->second, fresh->block.data(), size);
            fresh->from = it->second;
            unpacked = std::move(fresh);
        }
        const std::vector<BYTE>& block = unpacked->block;
        // CRYPT_KEY_PROV_INFO contains pointers, so the block is written out by CopyKeyProvInfo
        // rather than returned as plain bytes like the other properties.
        return ReturnSized(kCrypt32Sizes, block.size(), pvData, pcbData,
                           [&](BYTE* out) { CopyKeyProvInfo(block, out); });
    });
}

extern "C" BOOL WINAPI CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext,
                                                         DWORD dwPropId, DWORD dwFlags,
                                                         const void* pvData) {
    const Call call = Called(__func__, pCertContext, dwPropId, dwFlags, pvData);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        Context* c = ContextOf(pCertContext);
        if (c == nullptr)
            return FALSE;
        if (dwPropId == 0 || dwPropId == CERT_KEY_PROV_HANDLE_PROP_ID ||
            dwPropId == CERT_KEY_CONTEXT_PROP_ID) {
            // Handles live only in one process; they are not kept with the certificate.
            return Fail(static_cast<DWORD>(E_INVALIDARG));
        }
        // Edits are made on a copy, so a refused value or a failure while building it leaves the
        // entry's properties as they were.
        Props props = c->entry->props;
        // Null data deletes the property; deleting one that is not set is no error here.
        if (pvData == nullptr) {
            props.erase(dwPropId);
        } else if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
            props[dwPropId] =
                SerializeKeyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
        } else {
            const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
            if (blob->cbData != 0 && blob->pbData == nullptr) {
                return Fail(static_cast<DWORD>(E_INVALIDARG));
            }
            // An empty blob stores a value of zero length, which a later read finds, unlike a
            // deleted property, which gives CRYPT_E_NOT_FOUND.
            props[dwPropId].assign(blob->pbData, blob->pbData + blob->cbData);
        }
        // Without a store there is nothing to write through, so the new set simply replaces the
        // old one in memory.
        if (!c->store) {
            c->entry->props = std::move(props);
            return TRUE;
        }
        return c->store->SetProps(*c->entry, std::move(props)) ? TRUE : FALSE;
    });
}

extern "C" BOOL WINAPI CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1,
                                              PCERT_INFO pCertId2) {
    const Call call = Called(__func__, dwCertEncodingType, pCertId1, pCertId2);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        if (pCertId1 == nullptr || pCertId2 == nullptr)
            return FALSE;
        // Compares the encoded bytes, with the lengths checked first so that memcmp stays within
        // both blobs. Two names that read alike but are encoded differently are not equal.
        auto same = [](const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
            return a.cbData == b.cbData &&
                   (a.cbData == 0 || memcmp(a.pbData, b.pbData, a.cbData) == 0);
        };
        // Issuer and serial number together identify a certificate, so the other fields of
        // CERT_INFO are not looked at. No lock is needed, as only the caller's structures are
        // read.
        return same(pCertId1->Issuer, pCertId2->Issuer) &&
               same(pCertId1->SerialNumber, pCertId2->SerialNumber);
    });
}

extern "C" BOOL WINAPI CertComparePublicKeyInfo(DWORD dwCertEncodingType,
                                                PCERT_PUBLIC_KEY_INFO pPublicKey1,
                                                PCERT_PUBLIC_KEY_INFO pPublicKey2) {
    const Call call = Called(__func__, dwCertEncodingType, pPublicKey1, pPublicKey2);
    return Guard(Channel::kStore, call, FALSE, [&]() -> BOOL {
        if (pPublicKey1 == nullptr || pPublicKey2 == nullptr)
            return FALSE;
        // Two empty keys compare equal without their pointers being read; a null pointer with a
        // nonzero length makes the result FALSE. A mismatch is an ordinary FALSE and sets no error
        // here.
        const CRYPT_BIT_BLOB& a = pPublicKey1->PublicKey;
        const CRYPT_BIT_BLOB& b = pPublicKey2->PublicKey;
        // The keys decide, as Windows compares them: the algorithm (rsaEncryption or an RSA
        // signature OID name one RSA key), its parameters and the unused-bits count do not.
        return a.cbData == b.cbData &&
               (a.cbData == 0 || (a.pbData != nullptr && b.pbData != nullptr &&
                                  memcmp(a.pbData, b.pbData, a.cbData) == 0));
    });
}

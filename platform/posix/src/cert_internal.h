// What the certificate, store, name and message sources share: the reference-counted context
// behind a PCCERT_CONTEXT, the store behind an HCERTSTORE, and the helpers that build them.
// All of it is guarded by one lock (CertLock); no call here runs long enough to need more.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "der.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace quill_cert {

struct Store;

// The parts of a certificate the layer reads again after parsing, as spans into its encoding.
struct ParsedCert {
    der::Span tbs;           // TBSCertificate, whole encoding: what the issuer signed
    der::Span signatureAlg;  // outer AlgorithmIdentifier, whole encoding
    der::Span signatureOid;  // its OID, content bytes
    der::Span signature;     // signature BIT STRING content without the unused-bits byte
    der::Span issuer;        // Name, whole encoding
    der::Span subject;
    der::Span serial;       // INTEGER content, most significant byte first
    der::Span spki;         // SubjectPublicKeyInfo, whole encoding
    int64_t notBefore = 0;  // seconds since 1970
    int64_t notAfter = 0;
};

// One certificate context. PCCERT_CONTEXT points at `pub`, the first member.
struct Context {
    CERT_CONTEXT pub;
    uint32_t magic;
    int refs = 1;
    std::vector<uint8_t> encoded;
    ParsedCert parsed;
    CERT_INFO info;
    // CERT_INFO's serial number, least significant byte first: here, or in serialLong when it
    // is longer (the few allocations of a context decide how fast a large store loads and goes).
    BYTE serialInline[32];
    std::vector<uint8_t> serialLong;
    std::string oidTexts;  // CERT_INFO's OID texts, each terminated, pointed into
    std::vector<CERT_EXTENSION> exts;
    std::map<DWORD, std::vector<uint8_t>> props;  // serialized values
    Store* store = nullptr;  // holds a reference on the store while the context lives
    int64_t rowId = 0;       // database row of a persistent store's certificate
    uint64_t seq = 0;        // position in the store's order
    bool inStore = false;    // still in its store's list (not deleted)

    static constexpr uint32_t kMagic = 0x43455254;  // "CERT"
};

// Bytes kept for a store, in chunks small enough to come from the heap's free lists: one large
// buffer would be mapped afresh, page by page, each time a store opens.
class Arena {
  public:
    // A copy of the bytes, valid until Clear() or the arena's end.
    const uint8_t* Keep(const uint8_t* data, size_t size);
    void Clear();
    size_t size() const { return total_; }
    void swap(Arena& other) {
        chunks_.swap(other.chunks_);
        std::swap(used_, other.used_);
        std::swap(total_, other.total_);
    }

  private:
    static constexpr size_t kChunk = 32 * 1024;
    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    size_t used_ = kChunk;  // bytes used of the last chunk
    size_t total_ = 0;
};

// One certificate of a store. Its context is built only when a walk or a lookup reaches it and
// lives only while someone holds it: a large store costs its rows, not thousands of contexts.
struct Slot {
    uint64_t seq = 0;                // position in the store's order
    int64_t rowId = 0;               // database row of a persistent store's certificate
    const uint8_t* bytes = nullptr;  // encoding, in the store's arena
    uint32_t size = 0;
    Context* live = nullptr;  // the context built from this slot while one is held (no reference)
    std::map<DWORD, std::vector<uint8_t>> props;  // while no context is live; else the context's
};

struct Store {
    uint32_t magic = kMagic;
    int handles = 1;          // open handles (CertOpenStore, CertDuplicateStore)
    int liveContexts = 0;     // contexts pointing at this store
    std::wstring systemName;  // empty for a memory store
    bool persistent = false;
    bool readOnly = false;
    // In store order; a deque, so a large store grows in small blocks the heap reuses rather
    // than in one buffer mapped afresh, page by page, at each open.
    std::deque<Slot> certs;
    Arena arena;             // the certificates' encodings
    size_t arenaWasted = 0;  // bytes of removed certificates still in the arena
    uint64_t nextSeq = 1;
    size_t enumHint = 0;  // index in certs of the context CertEnumCertificatesInStore gave last

    static constexpr uint32_t kMagic = 0x53544f52;  // "STOR"
};

std::recursive_mutex& CertLock();

// Context of a valid handle, or nullptr (last error set to E_INVALIDARG).
Context* ContextOf(PCCERT_CONTEXT ctx);
Store* StoreOf(HCERTSTORE store);

// Parses a DER certificate; false (last error CRYPT_E_ASN1_BADTAG) when it is not one.
bool ParseCertificate(const uint8_t* data, size_t size, ParsedCert* out);
// A new context with one reference, not in any store; nullptr with the last error on failure.
Context* NewContext(const uint8_t* data, size_t size);
// Drops one reference; frees the context (and lets its store go) at zero. Lock held.
void Release(Context* c);
// A context that is being freed gives its properties back to its store's slot. Lock held.
void DetachFromStore(Store* s, Context* c);

// Serialized form of the key-provider property and back.
std::vector<uint8_t> SerializeKeyProvInfo(const CRYPT_KEY_PROV_INFO& info);
bool KeyProvInfoSize(const std::vector<uint8_t>& value, DWORD* size);
bool UnpackKeyProvInfo(const std::vector<uint8_t>& value, BYTE* out, DWORD size);

// All properties of a context as one blob (for the database) and back.
std::vector<uint8_t> SerializeProps(const std::map<DWORD, std::vector<uint8_t>>& props);
bool ParseProps(const uint8_t* data, size_t size, std::map<DWORD, std::vector<uint8_t>>* props);

// A new, empty memory store, and adding a new context (its reference is taken over) to a store.
HCERTSTORE OpenMemoryStore();
BOOL AddContext(HCERTSTORE store, Context* added, DWORD disposition, PCCERT_CONTEXT* out);

// Persists a context's properties when its store keeps them; false with the last error on failure.
bool PersistProps(Context* c);

std::string WideToUtf8(const WCHAR* text);
std::wstring Utf8ToWide(const std::string& text);

// Decodes UTF-8 as Utf8ToWide does, handing each character to emit(WCHAR): a byte that starts no
// well-formed sequence gives U+FFFD and decoding goes on with the next byte.
template <class Emit>
void DecodeUtf8(const uint8_t* text, size_t n, Emit&& emit) {
    size_t i = 0;
    while (i < n) {
        uint8_t b = text[i];
        uint32_t cp;
        size_t extra;
        if (b < 0x80) {
            cp = b, extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F, extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F, extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07, extra = 3;
        } else {
            emit(static_cast<WCHAR>(0xFFFD));
            ++i;
            continue;
        }
        bool ok = i + extra < n;
        for (size_t k = 1; ok && k <= extra; ++k) {
            uint8_t c = text[i + k];
            if ((c & 0xC0) != 0x80)
                ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            emit(static_cast<WCHAR>(0xFFFD));
            ++i;
            continue;
        }
        emit(static_cast<WCHAR>(cp));
        i += extra + 1;
    }
}

// Signature checks: the public key of a certificate (EVP_PKEY_free it), a signature over data
// with a digest named as OpenSSL names it (SM2 keys with the default distinguishing id), and
// whether the issuer's key signed the subject certificate.
EVP_PKEY* PublicKeyOf(const ParsedCert& cert);
bool VerifySignature(EVP_PKEY* key, const char* digest, const uint8_t* data, size_t size,
                     const uint8_t* signature, size_t signatureSize);
bool CertSignedBy(const ParsedCert& subject, const ParsedCert& issuer);

// SHA-1 of the certificate's encoding.
std::vector<uint8_t> Sha1(const std::vector<uint8_t>& data);

}  // namespace quill_cert

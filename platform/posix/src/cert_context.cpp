// Certificate contexts: parsing a DER certificate into the CERT_INFO that Windows fills,
// reference counting, and the context properties (CERT_KEY_PROV_INFO_PROP_ID kept in a
// serialized form and handed out as one block, CERT_HASH_PROP_ID computed on demand).
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "cert_internal.h"
#include "utf8.h"

namespace quill_cert {

namespace {

// Maps the address given to callers, &Context::pub, to the Context that owns it. NewContext adds
// the entry and Release erases it, both under CertLock. The map is allocated once and never
// destroyed, so it stays usable while static destructors run at process exit.
std::unordered_map<const CERT_CONTEXT*, Context*>& LiveContexts() {
    static auto* live = new std::unordered_map<const CERT_CONTEXT*, Context*>();
    return *live;
}

// Seconds from 1 January 1601, where FILETIME starts, to 1 January 1970, where Unix time starts.
constexpr int64_t kUnixToFiletimeSeconds = 11644473600LL;

// Shifts the epoch first, then scales seconds to 100 ns ticks. Unix time 0 becomes
// 116444736000000000 ticks, split into high 0x019DB1DE and low 0xD53E8000. Times between 1601 and
// 1970 are negative on input but positive after the shift, so the unsigned cast keeps their value.
FILETIME ToFiletime(int64_t unixSeconds) {
    uint64_t ticks = static_cast<uint64_t>(unixSeconds + kUnixToFiletimeSeconds) * 10000000ULL;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

// Appends the dotted text of an OID, terminated, to texts, and tells where it starts.
bool AppendOidText(der::Span oid, std::string* texts, size_t* at) {
    std::string text;
    if (!der::OidToText(oid, &text))
        return false;
    *at = texts->size();
    // The caller gets an offset and not a pointer, because a later append may move the string's
    // buffer. With texts empty, "1.2" starts at 0 and takes four bytes with its terminator, so the
    // next OID starts at 4.
    texts->append(text);
    texts->push_back('\0');
    return true;
}

// AlgorithmIdentifier: its OID's text appended to texts, and the raw DER of its parameters (empty
// when absent).
bool ReadAlgorithm(const der::Element& alg, std::string* texts, size_t* oidAt, der::Span* params) {
    der::Reader r(alg.content);
    der::Element e;
    if (!r.Expect(der::kOid, &e) || !AppendOidText(e.content, texts, oidAt))
        return false;
    *params = {};
    // At most one element may follow the OID. It is kept whole, tag and length included, so an
    // explicit NULL is handed on as the bytes 05 00, while absent parameters stay an empty span.
    if (!r.empty()) {
        if (!r.Next(&e) || !r.empty())
            return false;
        *params = e.whole;
    }
    return true;
}

// Wraps the span without copying: the blob points into the buffer that was parsed and is valid as
// long as that buffer is. The const_cast is there because the Windows structure has a non-const
// pointer.
CRYPT_OBJID_BLOB Blob(der::Span s) {
    CRYPT_OBJID_BLOB b;
    b.cbData = static_cast<DWORD>(s.size);
    b.pbData = const_cast<BYTE*>(s.data);
    return b;
}

// The first content byte of a DER bit string counts the unused bits in its last byte, so it must
// exist and be 0 to 7. The data starts after it: content 00 AB CD gives two bytes, AB CD, and
// cUnusedBits 0.
bool ReadBitString(const der::Element& e, CRYPT_BIT_BLOB* out) {
    if (e.content.size < 1 || e.content.data[0] > 7)
        return false;
    out->cbData = static_cast<DWORD>(e.content.size - 1);
    out->pbData = const_cast<BYTE*>(e.content.data + 1);
    out->cUnusedBits = e.content.data[0];
    return true;
}

// Fills c->info from the already parsed c->parsed, walking the to-be-signed part a second time for
// the fields ParseCertificate doesn't keep. The blobs point into c->encoded, and the serial, OID
// texts and extension array live in the Context, so none of these may be changed or resized while
// the context is in use. False means malformed DER and leaves info partly filled.
bool FillInfo(Context* c) {
    CERT_INFO& info = c->info;
    memset(&info, 0, sizeof info);
    der::Reader tbs(c->parsed.tbs);
    der::Element e, tbsSeq;
    if (!tbs.Expect(der::kSequence, &tbsSeq))
        return false;
    der::Reader r(tbsSeq.content);
    bool present = false;
    if (!r.Optional(der::ContextTag(0, true), &e, &present))
        return false;
    // The version is optional in DER. When absent, dwVersion keeps the 0 set by memset, which
    // means v1; a v3 certificate carries the value 2.
    if (present) {
        der::Reader v(e.content);
        der::Element n;
        if (!v.Expect(der::kInteger, &n) || n.content.size != 1)
            return false;
        info.dwVersion = n.content.data[0];
    }
    if (!r.Expect(der::kInteger, &e) || e.content.size == 0)
        return false;
    // Serials that fit use the array inside the Context, longer ones the vector; both live as long
    // as the context does.
    BYTE* serial = c->serialInline;
    if (e.content.size > sizeof c->serialInline) {
        c->serialLong.resize(e.content.size);
        serial = c->serialLong.data();
    }
    // DER stores integers with the highest byte first, CERT_INFO with the lowest first: 01 02 03
    // becomes 03 02 01. The length stays that of the encoding, including a leading 00 that keeps a
    // number positive.
    std::reverse_copy(e.content.data, e.content.data + e.content.size, serial);
    info.SerialNumber.cbData = static_cast<DWORD>(e.content.size);
    info.SerialNumber.pbData = serial;

    // The OID texts go into one string, pointed at once it is complete.
    std::string& texts = c->oidTexts;
    texts.reserve(128);
    // Offsets into oidTexts, turned into pointers at the end of the function. extAt runs parallel
    // to c->exts, with one offset for each extension.
    size_t sigAlgAt = 0, keyAlgAt = 0;
    std::vector<size_t> extAt;
    der::Span params;
    if (!r.Expect(der::kSequence, &e) || !ReadAlgorithm(e, &texts, &sigAlgAt, &params))
        return false;
    info.SignatureAlgorithm.Parameters = Blob(params);
    info.Issuer = Blob(c->parsed.issuer);
    info.NotBefore = ToFiletime(c->parsed.notBefore);
    info.NotAfter = ToFiletime(c->parsed.notAfter);
    info.Subject = Blob(c->parsed.subject);
    // Issuer, validity and subject were checked by ParseCertificate; the key info comes next.
    for (int i = 0; i < 4; ++i)
        r.Next(&e);
    // The fourth element read by the loop is the public key info, after issuer, validity and
    // subject, so e now holds its content.
    der::Reader spki(e.content);
    der::Element alg, key;
    if (!spki.Expect(der::kSequence, &alg) || !ReadAlgorithm(alg, &texts, &keyAlgAt, &params) ||
        !spki.Expect(der::kBitString, &key) ||
        !ReadBitString(key, &info.SubjectPublicKeyInfo.PublicKey))
        return false;
    info.SubjectPublicKeyInfo.Algorithm.Parameters = Blob(params);

    // Tags 1 and 2 are implicit: they replace the BIT STRING tag, so the element's content begins
    // directly with the unused-bits byte that ReadBitString expects. When one is absent, its blob
    // stays zeroed.
    if (!r.Optional(der::ContextTag(1, false), &e, &present))
        return false;
    if (present && !ReadBitString(e, &info.IssuerUniqueId))
        return false;
    if (!r.Optional(der::ContextTag(2, false), &e, &present))
        return false;
    if (present && !ReadBitString(e, &info.SubjectUniqueId))
        return false;
    if (!r.Optional(der::ContextTag(3, true), &e, &present))
        return false;
    // Tag 3 is explicit, so its content is a complete SEQUENCE that has to be opened before the
    // extensions can be read.
    if (present) {
        der::Reader outer(e.content);
        der::Element list;
        if (!outer.Expect(der::kSequence, &list))
            return false;
        der::Reader items(list.content);
        der::Element ext;
        while (!items.empty()) {
            if (!items.Expect(der::kSequence, &ext))
                return false;
            der::Reader x(ext.content);
            der::Element oid, crit, value;
            size_t at = 0;
            if (!x.Expect(der::kOid, &oid) || !AppendOidText(oid.content, &texts, &at))
                return false;
            // DER leaves out a critical flag that is false, so a missing BOOLEAN means not
            // critical.
            BOOL critical = FALSE;
            if (!x.Optional(der::kBoolean, &crit, &present))
                return false;
            if (present)
                critical = crit.content.size == 1 && crit.content.data[0] != 0;
            if (!x.Expect(der::kOctetString, &value))
                return false;
            extAt.push_back(at);
            CERT_EXTENSION ce;
            // Set after the loop, since later extensions still append to the OID texts and may
            // move them.
            ce.pszObjId = nullptr;
            ce.fCritical = critical;
            ce.Value = Blob(value.content);
            c->exts.push_back(ce);
        }
        info.cExtension = static_cast<DWORD>(c->exts.size());
        // Taken after the last push_back, which could have moved the array. The extensions' names
        // are filled in below through the same storage, so this pointer sees them.
        info.rgExtension = c->exts.empty() ? nullptr : c->exts.data();
    }
    // The OID texts are settled now, so their pointers stay put.
    LPSTR base = &texts[0];
    info.SignatureAlgorithm.pszObjId = base + sigAlgAt;
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = base + keyAlgAt;
    for (size_t i = 0; i < c->exts.size(); ++i)
        c->exts[i].pszObjId = base + extAt[i];
    return true;
}

// Writes the lowest byte first whatever the machine's byte order, matching Cursor::U32: 0x01020304
// is stored as 04 03 02 01.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes a 32-bit length and then the bytes, the form Cursor::Bytes reads. A null pointer is fine
// with size 0, which stores just the length.
void PutBytes(std::vector<uint8_t>* out, const void* data, uint32_t size) {
    PutU32(out, size);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

// Stands in the length field for a string that is absent, so that a null pointer and an empty
// string (length 0) remain distinct after a round trip.
constexpr uint32_t kNoString = 0xFFFFFFFFu;

// Stores the UTF-8 length and bytes without a terminator: "ab" becomes 02 00 00 00 61 62. The
// length counts bytes, not characters.
void PutString(std::vector<uint8_t>* out, const WCHAR* text) {
    if (text == nullptr) {
        PutU32(out, kNoString);
        return;
    }
    std::string utf8 = WideToUtf8(text);
    PutBytes(out, utf8.data(), static_cast<uint32_t>(utf8.size()));
}

// Bounded reading of the serialized forms.
struct Cursor {
    const uint8_t* p;
    const uint8_t* end;
    bool U32(uint32_t* v) {
        // Compares the bytes left rather than forming p + 4, which could point past the buffer.
        if (end - p < 4)
            return false;
        *v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        p += 4;
        return true;
    }
    // Hands out a pointer into the input, not a copy, so the input must outlive its use. The size
    // is checked against what remains after the length field: a length of 4 with 3 bytes left
    // fails. The length field has been consumed by then, so a cursor is not reused after a
    // failure.
    bool Bytes(const uint8_t** data, uint32_t* size) {
        if (!U32(size) || static_cast<size_t>(end - p) < *size)
            return false;
        *data = p;
        p += *size;
        return true;
    }
    // A string: absent, or UTF-8 bytes.
    bool String(bool* present, std::wstring* text) {
        uint32_t n;
        // The marker for an absent string is looked for before Bytes reads the field, because
        // Bytes would take 0xFFFFFFFF as a length and fail. In that case text is left untouched.
        if (end - p >= 4 && p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF) {
            p += 4;
            *present = false;
            return true;
        }
        const uint8_t* data;
        if (!Bytes(&data, &n))
            return false;
        *present = true;
        *text = Utf8ToWide(std::string(reinterpret_cast<const char*>(data), n));
        return true;
    }
};

// A stored key provider record, decoded. The strings are copies, but Param::data points into the
// serialized value, which must stay unchanged while the parts are in use.
struct ProvInfoParts {
    uint32_t provType = 0, flags = 0, keySpec = 0;
    bool hasContainer = false, hasProv = false;
    std::wstring container, prov;
    struct Param {
        uint32_t id, flags;
        const uint8_t* data;
        uint32_t size;
    };
    std::vector<Param> params;
};

// Reads the fields in the order SerializeKeyProvInfo writes them. More than 1024 parameters are
// refused before the loop starts, and bytes left over after the last parameter make the whole
// value invalid.
bool ReadProvInfo(const std::vector<uint8_t>& value, ProvInfoParts* out) {
    Cursor c{value.data(), value.data() + value.size()};
    uint32_t count;
    if (!c.U32(&out->provType) || !c.U32(&out->flags) || !c.U32(&out->keySpec) ||
        !c.String(&out->hasContainer, &out->container) || !c.String(&out->hasProv, &out->prov) ||
        !c.U32(&count) || count > 1024)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        ProvInfoParts::Param p;
        if (!c.U32(&p.id) || !c.U32(&p.flags) || !c.Bytes(&p.data, &p.size))
            return false;
        out->params.push_back(p);
    }
    return c.p == c.end;
}

// Rounds up to a multiple of 8, so that the structures and parameter data placed in the block
// start on 8-byte offsets: 13 becomes 16, while 0 and 8 stay as they are.
size_t Align(size_t n) {
    return (n + 7) & ~static_cast<size_t>(7);
}

// Layout of the one block handed out: the structure, the parameter array, parameter data,
// then the two strings.
size_t ProvInfoLayout(const ProvInfoParts& parts) {
    // These sums must match the steps of `at` in UnpackKeyProvInfo, which writes as far as this
    // size reaches. The strings come last and need no padding; each counts its terminator, so
    // "abc" takes four WCHARs and an absent string takes none.
    size_t size = Align(sizeof(CRYPT_KEY_PROV_INFO));
    size += Align(parts.params.size() * sizeof(CRYPT_KEY_PROV_PARAM));
    for (const auto& p : parts.params)
        size += Align(p.size);
    if (parts.hasContainer)
        size += (parts.container.size() + 1) * sizeof(WCHAR);
    if (parts.hasProv)
        size += (parts.prov.size() + 1) * sizeof(WCHAR);
    return size;
}

}  // namespace

// Guards the live map, the reference counts and the properties. It is recursive, so a thread that
// holds it may lock it again, and it is never destroyed, so it remains usable during process exit.
std::recursive_mutex& CertLock() {
    static auto* lock = new std::recursive_mutex();
    return *lock;
}

// Turns a caller's pointer into its Context by looking up the address, without reading through it,
// so an address that isn't in the map is refused rather than dereferenced. Call it with CertLock
// held and keep the lock while using the result, since no reference is added.
Context* ContextOf(PCCERT_CONTEXT ctx) {
    auto& live = LiveContexts();
    auto it = ctx == nullptr ? live.end() : live.find(ctx);
    if (it == live.end()) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    return it->second;
}

// Splits a certificate into spans of the input, without copying, so data must outlive *out. Once
// ok is false, the short-circuit tests skip the remaining reads, and one error code covers the
// failures. The output may be partly filled then, so it counts only when true is returned.
bool ParseCertificate(const uint8_t* data, size_t size, ParsedCert* out) {
    der::Reader top(data, size);
    der::Element cert, tbs, alg, sig, e;
    bool ok = top.Expect(der::kSequence, &cert) && top.empty();
    der::Reader r(cert.content);
    ok = ok && r.Expect(der::kSequence, &tbs) && r.Expect(der::kSequence, &alg) &&
         r.Expect(der::kBitString, &sig) && r.empty() && sig.content.size >= 1;
    if (ok) {
        der::Reader a(alg.content);
        std::string text;  // (checked here, read as text only when a signature is checked)
        ok = a.Expect(der::kOid, &e) && der::OidToText(e.content, &text);
        out->signatureOid = e.content;
    }
    der::Reader t(tbs.content);
    bool present = false;
    ok = ok && t.Optional(der::ContextTag(0, true), &e, &present) && t.Expect(der::kInteger, &e);
    if (ok)
        out->serial = e.content;
    ok = ok && t.Expect(der::kSequence, &e);  // signature algorithm
    ok = ok && t.Expect(der::kSequence, &e);
    // Names are kept whole, with tag and length, as CERT_INFO hands them out; the serial above is
    // content only and still has its highest byte first.
    if (ok)
        out->issuer = e.whole;
    ok = ok && t.Expect(der::kSequence, &e);
    if (ok) {
        der::Reader v(e.content);
        der::Element nb, na;
        ok = v.Next(&nb) && v.Next(&na) && v.empty() && der::TimeToUnix(nb, &out->notBefore) &&
             der::TimeToUnix(na, &out->notAfter);
    }
    ok = ok && t.Expect(der::kSequence, &e);
    if (ok)
        out->subject = e.whole;
    ok = ok && t.Expect(der::kSequence, &e);
    if (ok)
        out->spki = e.whole;
    if (!ok) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        return false;
    }
    out->tbs = tbs.whole;
    out->signatureAlg = alg.whole;
    // Skips the unused-bits byte at the front of the bit string; the size check at the top
    // guarantees that it is there.
    out->signature = {sig.content.data + 1, sig.content.size - 1};
    return true;
}

// Builds a context on the heap and registers it. Until release(), the unique_ptr owns it, so a
// parse failure frees it. The caller gets a pointer that is given back through Release.
Context* NewContext(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_EOD));
        return nullptr;
    }
    std::unique_ptr<Context> c(new Context());
    c->magic = Context::kMagic;
    // The bytes are copied before parsing, so that the spans and blobs point into the context's
    // own buffer and not the caller's. The buffer must not be resized afterwards.
    c->encoded.assign(data, data + size);
    if (!ParseCertificate(c->encoded.data(), c->encoded.size(), &c->parsed) || !FillInfo(c.get())) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        return nullptr;
    }
    c->pub.dwCertEncodingType = X509_ASN_ENCODING;
    c->pub.pbCertEncoded = c->encoded.data();
    c->pub.cbCertEncoded = static_cast<DWORD>(c->encoded.size());
    c->pub.pCertInfo = &c->info;
    c->pub.hCertStore = nullptr;
    // The lock is taken this late because until now no other thread can reach the new object; just
    // the map is shared.
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    LiveContexts()[&c->pub] = c.get();
    return c.release();
}

// Defined with the stores: a context let go of its store.
void ReleaseStoreForContext(Store* s);

// Drops one reference and destroys the context on the last one. The caller holds CertLock. The map
// entry goes first, so that ContextOf no longer finds the address. The store pointer is saved
// because c is deleted before the store is released; detaching has to come earlier, while c still
// exists.
void Release(Context* c) {
    if (--c->refs > 0)
        return;
    LiveContexts().erase(&c->pub);
    c->magic = 0;
    Store* s = c->store;
    if (s != nullptr)
        DetachFromStore(s, c);
    delete c;
    if (s != nullptr)
        ReleaseStoreForContext(s);
}

// Flattens the structure into a form without pointers: type, flags, key spec, container, provider,
// parameter count, then id, flags and data for each parameter. ReadProvInfo depends on this order.
std::vector<uint8_t> SerializeKeyProvInfo(const CRYPT_KEY_PROV_INFO& info) {
    std::vector<uint8_t> out;
    PutU32(&out, info.dwProvType);
    PutU32(&out, info.dwFlags);
    PutU32(&out, info.dwKeySpec);
    PutString(&out, info.pwszContainerName);
    PutString(&out, info.pwszProvName);
    // A null array counts as no parameters, whatever cProvParam says, so the loop never reads
    // through it.
    DWORD count = info.rgProvParam != nullptr ? info.cProvParam : 0;
    PutU32(&out, count);
    for (DWORD i = 0; i < count; ++i) {
        const CRYPT_KEY_PROV_PARAM& p = info.rgProvParam[i];
        PutU32(&out, p.dwParam);
        PutU32(&out, p.dwFlags);
        PutBytes(&out, p.pbData, p.pbData != nullptr ? p.cbData : 0);
    }
    return out;
}

// Gives the size of the unpacked block, not of the stored value: the block has pointers, padding
// and wide strings that the stored form lacks.
bool KeyProvInfoSize(const std::vector<uint8_t>& value, DWORD* size) {
    ProvInfoParts parts;
    if (!ReadProvInfo(value, &parts))
        return false;
    *size = static_cast<DWORD>(ProvInfoLayout(parts));
    return true;
}

// Rebuilds the structure in the caller's block, with its pointers leading into that same block.
// The block can therefore be freed in one piece, but a byte copy elsewhere would still point into
// the original. Returns false without writing if the value is malformed or the block too small.
bool UnpackKeyProvInfo(const std::vector<uint8_t>& value, BYTE* out, DWORD size) {
    ProvInfoParts parts;
    if (!ReadProvInfo(value, &parts) || ProvInfoLayout(parts) > size)
        return false;
    // Zeroing first leaves rgProvParam null when there are no parameters.
    memset(out, 0, size);
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(out);
    size_t at = Align(sizeof(CRYPT_KEY_PROV_INFO));
    info->dwProvType = parts.provType;
    info->dwFlags = parts.flags;
    info->dwKeySpec = parts.keySpec;
    info->cProvParam = static_cast<DWORD>(parts.params.size());
    if (!parts.params.empty()) {
        info->rgProvParam = reinterpret_cast<CRYPT_KEY_PROV_PARAM*>(out + at);
        at += Align(parts.params.size() * sizeof(CRYPT_KEY_PROV_PARAM));
        for (size_t i = 0; i < parts.params.size(); ++i) {
            CRYPT_KEY_PROV_PARAM& p = info->rgProvParam[i];
            p.dwParam = parts.params[i].id;
            p.dwFlags = parts.params[i].flags;
            p.cbData = parts.params[i].size;
            p.pbData = out + at;
            if (p.cbData != 0)
                memcpy(p.pbData, parts.params[i].data, p.cbData);
            at += Align(p.cbData);
        }
    }
    // Copies a string with its terminator and moves `at` past it. An absent string gives a null
    // pointer and takes no space, as in ProvInfoLayout.
    auto putString = [&](bool present, const std::wstring& text) -> LPWSTR {
        if (!present)
            return nullptr;
        auto* dst = reinterpret_cast<WCHAR*>(out + at);
        memcpy(dst, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        at += (text.size() + 1) * sizeof(WCHAR);
        return dst;
    };
    info->pwszContainerName = putString(parts.hasContainer, parts.container);
    info->pwszProvName = putString(parts.hasProv, parts.prov);
    return true;
}

// Writes each property as its id, length and bytes, in ascending id order because that is how the
// map iterates. An empty map gives an empty result, which ParseProps accepts.
std::vector<uint8_t> SerializeProps(const std::map<DWORD, std::vector<uint8_t>>& props) {
    std::vector<uint8_t> out;
    for (const auto& kv : props) {
        PutU32(&out, kv.first);
        PutBytes(&out, kv.second.data(), static_cast<uint32_t>(kv.second.size()));
    }
    return out;
}

// Replaces what props held. If an id occurs twice, the later value wins. A truncated record
// returns false with the earlier records already stored, so the contents count only on success.
bool ParseProps(const uint8_t* data, size_t size, std::map<DWORD, std::vector<uint8_t>>* props) {
    props->clear();
    if (data == nullptr)
        return size == 0;
    Cursor c{data, data + size};
    while (c.p != c.end) {
        uint32_t id, n;
        const uint8_t* value;
        if (!c.U32(&id) || !c.Bytes(&value, &n))
            return false;
        (*props)[id].assign(value, value + n);
    }
    return true;
}

// The layer's one codec (utf8.h).
std::string WideToUtf8(const WCHAR* text) {
    return quill::posix::utf8::FromWide(text);
}

std::wstring Utf8ToWide(const std::string& text) {
    return quill::posix::utf8::ToWide(text);
}

std::vector<uint8_t> Sha1(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(20);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

}  // namespace quill_cert

using namespace quill_cert;

namespace {

// The size-query protocol: the size is always told; the bytes only when the buffer holds them.
BOOL ReturnBytes(const void* data, DWORD size, void* out, DWORD* outSize) {
    if (outSize == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (out == nullptr) {
        *outSize = size;
        return TRUE;
    }
    // A short buffer is told the size it needs: a 20-byte hash with *outSize at 10 returns FALSE,
    // ERROR_MORE_DATA and *outSize 20, with nothing copied.
    if (*outSize < size) {
        *outSize = size;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    if (size != 0)
        memcpy(out, data, size);
    *outSize = size;
    return TRUE;
}

}  // namespace

extern "C" PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                              const BYTE* pbCertEncoded,
                                                              DWORD cbCertEncoded) {
    // The macro keeps the low 16 bits, which hold the certificate encoding, so X509_ASN_ENCODING |
    // PKCS_7_ASN_ENCODING (0x00010001) is accepted too.
    if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    Context* c = NewContext(pbCertEncoded, cbCertEncoded);
    return c != nullptr ? &c->pub : nullptr;
}

extern "C" PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Context* c = ContextOf(pCertContext);
    if (c == nullptr)
        return nullptr;
    // Duplicating adds a reference and returns the same pointer, so both holders share one set of
    // properties and each has to free it once.
    ++c->refs;
    return pCertContext;
}

extern "C" BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    // Freeing null succeeds and does nothing; an address that isn't live fails through ContextOf.
    if (pCertContext == nullptr)
        return TRUE;
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Context* c = ContextOf(pCertContext);
    if (c == nullptr)
        return FALSE;
    Release(c);
    return TRUE;
}

extern "C" BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext,
                                                         DWORD dwPropId, void* pvData,
                                                         DWORD* pcbData) {
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Context* c = ContextOf(pCertContext);
    if (c == nullptr || pcbData == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    auto it = c->props.find(dwPropId);
    // A hash that was set explicitly takes precedence. Otherwise it is computed over the whole
    // encoded certificate at each call and not stored among the properties.
    if (dwPropId == CERT_SHA1_HASH_PROP_ID && it == c->props.end()) {
        std::vector<uint8_t> hash = Sha1(c->encoded);
        return ReturnBytes(hash.data(), static_cast<DWORD>(hash.size()), pvData, pcbData);
    }
    if (it == c->props.end()) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
    }
    if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID)
        return ReturnBytes(it->second.data(), static_cast<DWORD>(it->second.size()), pvData,
                           pcbData);
    // This property is stored without pointers and rebuilt for each caller, so the size protocol
    // of ReturnBytes is repeated here with the unpacked size.
    DWORD size = 0;
    if (!KeyProvInfoSize(it->second, &size)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
    }
    if (pvData == nullptr) {
        *pcbData = size;
        return TRUE;
    }
    if (*pcbData < size) {
        *pcbData = size;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    UnpackKeyProvInfo(it->second, static_cast<BYTE*>(pvData), size);
    *pcbData = size;
    return TRUE;
}

extern "C" BOOL WINAPI CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext,
                                                         DWORD dwPropId, DWORD /*dwFlags*/,
                                                         const void* pvData) {
    std::lock_guard<std::recursive_mutex> lock(CertLock());
    Context* c = ContextOf(pCertContext);
    if (c == nullptr)
        return FALSE;
    if (dwPropId == 0 || dwPropId == CERT_KEY_PROV_HANDLE_PROP_ID ||
        dwPropId == CERT_KEY_CONTEXT_PROP_ID) {
        // Handles live only in one process; they are not kept with the certificate.
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // Kept so that a failed save can be undone: the properties in memory then match what they were
    // before the call.
    std::map<DWORD, std::vector<uint8_t>> before = c->props;
    // Null deletes the property; deleting one that isn't set goes on to PersistProps all the same.
    if (pvData == nullptr) {
        c->props.erase(dwPropId);
    } else if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
        c->props[dwPropId] = SerializeKeyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
    } else {
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
        // Checked before the map is touched, so this return leaves the properties as they were. A
        // blob of length 0 is valid and stores an empty property, which is still found by a later
        // get.
        if (blob->cbData != 0 && blob->pbData == nullptr) {
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return FALSE;
        }
        c->props[dwPropId].assign(blob->pbData, blob->pbData + blob->cbData);
    }
    if (!PersistProps(c)) {
        // The error is saved first and set again last, so the caller sees the reason PersistProps
        // failed even if the rollback changes the thread's error.
        DWORD error = GetLastError();
        c->props = std::move(before);
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI CertCompareCertificate(DWORD /*dwCertEncodingType*/, PCERT_INFO pCertId1,
                                              PCERT_INFO pCertId2) {
    if (pCertId1 == nullptr || pCertId2 == nullptr)
        return FALSE;
    // The length is compared first and an empty blob skips memcmp, so its pointer may be null.
    // Issuers are compared as encoded bytes, so the same name in a different string type or letter
    // case does not match.
    auto same = [](const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
        return a.cbData == b.cbData && (a.cbData == 0 || memcmp(a.pbData, b.pbData, a.cbData) == 0);
    };
    return same(pCertId1->Issuer, pCertId2->Issuer) &&
           same(pCertId1->SerialNumber, pCertId2->SerialNumber);
}

extern "C" BOOL WINAPI CertComparePublicKeyInfo(DWORD /*dwCertEncodingType*/,
                                                PCERT_PUBLIC_KEY_INFO pPublicKey1,
                                                PCERT_PUBLIC_KEY_INFO pPublicKey2) {
    if (pPublicKey1 == nullptr || pPublicKey2 == nullptr)
        return FALSE;
    // A missing algorithm OID on either side makes the result FALSE, even when the key bits are
    // equal.
    const CRYPT_BIT_BLOB& a = pPublicKey1->PublicKey;
    const CRYPT_BIT_BLOB& b = pPublicKey2->PublicKey;
    // The key bits decide; the algorithm's parameters may be written with or without NULL.
    bool sameAlg = pPublicKey1->Algorithm.pszObjId != nullptr &&
                   pPublicKey2->Algorithm.pszObjId != nullptr &&
                   strcmp(pPublicKey1->Algorithm.pszObjId, pPublicKey2->Algorithm.pszObjId) == 0;
    return sameAlg && a.cbData == b.cbData && a.cUnusedBits == b.cUnusedBits &&
           (a.cbData == 0 || memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

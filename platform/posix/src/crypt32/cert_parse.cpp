// Parsing a DER certificate: one bounded walk of the encoding reads every field
// (ParseCertificate), and the CERT_INFO that Windows fills is then built from those fields
// alone, pointing into the certificate's own copy of its encoding.
#include <algorithm>
#include <cstring>

#include "cert_context.h"

namespace quill::posix::cert {

namespace {

constexpr int64_t kUnixToFiletimeSeconds = 11644473600LL;

// FILETIME counts 100-nanosecond ticks from 1601, so the seconds are moved to that epoch before
// scaling. Unix time 0 becomes 116444736000000000 ticks, split into high 0x019DB1DE and low
// 0xD53E8000.
FILETIME ToFiletime(int64_t unixSeconds) {
    uint64_t ticks = static_cast<uint64_t>(unixSeconds + kUnixToFiletimeSeconds) * 10000000ULL;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

// AlgorithmIdentifier: its OID's content bytes and the whole encoding of its parameters (empty
// when absent).
bool ReadAlgorithm(const der::Element& alg, der::Span* oid, der::Span* params) {
    der::Reader r(alg.content);
    der::Element e;
    if (!r.Expect(der::kOid, &e))
        return false;
    *oid = e.content;
    *params = {};
    // Parameters may be absent, but at most one element may follow the OID; a second one fails the
    // whole algorithm.
    if (!r.empty()) {
        if (!r.Next(&e) || !r.empty())
            return false;
        *params = e.whole;
    }
    return true;
}

// A BIT STRING's content: the unused-bits count (0 to 7), then the bits.
bool IsBitString(const der::Element& e) {
    // The size test comes first because an empty content has no count byte to read.
    return e.content.size >= 1 && e.content.data[0] <= 7;
}

bool ReadExtensions(const der::Element& tagged, std::vector<ParsedExtension>* out) {
    der::Reader outer(tagged.content);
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
        bool present = false;
        if (!x.Expect(der::kOid, &oid) || !x.Optional(der::kBoolean, &crit, &present))
            return false;
        ParsedExtension pe;
        pe.oid = oid.content;
        // DER leaves out a critical flag that is FALSE, so an absent BOOLEAN reads as not
        // critical; a single byte other than zero reads as critical.
        pe.critical = present && crit.content.size == 1 && crit.content.data[0] != 0;
        if (!x.Expect(der::kOctetString, &value))
            return false;
        pe.value = value.content;
        out->push_back(pe);
    }
    return true;
}

// Reads the fields strictly in their encoded order, each call on t moving past one element, so the
// steps can't be rearranged. Absent optional fields leave out untouched and extensions are
// appended, so out must be freshly constructed. After a failure it may be partly filled.
bool ParseTbs(const der::Element& tbs, ParsedCert* out) {
    der::Reader t(tbs.content);
    der::Element e;
    bool present = false;
    if (!t.Optional(der::ContextTag(0, true), &e, &present))
        return false;
    // The [0] tag wraps a complete INTEGER, hence the second reader. The number is stored as
    // encoded: a v3 certificate carries 2, and one without the field keeps the default 0.
    if (present) {
        der::Reader v(e.content);
        der::Element n;
        if (!v.Expect(der::kInteger, &n) || n.content.size != 1)
            return false;
        out->version = n.content.data[0];
    }
    if (!t.Expect(der::kInteger, &e) || e.content.size == 0)
        return false;
    out->serial = e.content;
    if (!t.Expect(der::kSequence, &e) || !ReadAlgorithm(e, &out->tbsAlgOid, &out->tbsAlgParams))
        return false;
    if (!t.Expect(der::kSequence, &e))
        return false;
    // The whole encoding is kept, header included, so that the blob handed out later is a complete
    // Name that CertNameToStrW can parse by itself.
    out->issuer = e.whole;
    if (!t.Expect(der::kSequence, &e))
        return false;
    der::Reader validity(e.content);
    der::Element nb, na;
    // Next accepts either of the time types X.509 allows, leaving the tag for TimeToUnix to
    // interpret. Exactly two elements must be present.
    if (!validity.Next(&nb) || !validity.Next(&na) || !validity.empty() ||
        !der::TimeToUnix(nb, &out->notBefore) || !der::TimeToUnix(na, &out->notAfter))
        return false;
    if (!t.Expect(der::kSequence, &e))
        return false;
    out->subject = e.whole;
    if (!t.Expect(der::kSequence, &e))
        return false;
    out->spki = e.whole;
    der::Reader spki(e.content);
    der::Element alg, key;
    if (!spki.Expect(der::kSequence, &alg) ||
        !ReadAlgorithm(alg, &out->keyAlgOid, &out->keyAlgParams) ||
        !spki.Expect(der::kBitString, &key) || !IsBitString(key))
        return false;
    out->publicKey = key.content;
    // The unique ids are implicitly tagged: the [1] or [2] element's content is directly the BIT
    // STRING's content, with no inner header to open, unlike [0] and [3].
    if (!t.Optional(der::ContextTag(1, false), &e, &present) || (present && !IsBitString(e)))
        return false;
    if (present)
        out->issuerUid = e.content;
    if (!t.Optional(der::ContextTag(2, false), &e, &present) || (present && !IsBitString(e)))
        return false;
    if (present)
        out->subjectUid = e.content;
    if (!t.Optional(der::ContextTag(3, true), &e, &present))
        return false;
    return !present || ReadExtensions(e, &out->extensions);
}

// The blob points into the certificate's encoding and owns nothing. The cast is there only because
// CryptoAPI declares pbData without const.
CRYPT_OBJID_BLOB Blob(der::Span s) {
    CRYPT_OBJID_BLOB b;
    b.cbData = static_cast<DWORD>(s.size);
    b.pbData = const_cast<BYTE*>(s.data);
    return b;
}

// A BIT STRING's content (see IsBitString) as CryptoAPI's blob; all zero when absent.
CRYPT_BIT_BLOB BitBlob(der::Span content) {
    // Splits off the leading count byte: content 05 A0 gives cbData 1, pbData at A0 and
    // cUnusedBits 5.
    CRYPT_BIT_BLOB b = {};
    if (content.size != 0) {
        b.cbData = static_cast<DWORD>(content.size - 1);
        b.pbData = const_cast<BYTE*>(content.data + 1);
        b.cUnusedBits = content.data[0];
    }
    return b;
}

// Appends the dotted text of an OID, terminated, to texts, and tells where it starts.
bool AppendOidText(der::Span oid, std::string* texts, size_t* at) {
    std::string text;
    if (!der::OidToText(oid, &text))
        return false;
    *at = texts->size();
    // An offset is reported instead of a pointer because a later append may reallocate the string
    // and move its characters.
    texts->append(text);
    texts->push_back('\0');
    return true;
}

// CERT_INFO from the parsed fields.
bool FillInfo(CertData* c) {
    const ParsedCert& p = c->parsed;
    CERT_INFO& info = c->info;
    memset(&info, 0, sizeof info);
    info.dwVersion = p.version;
    // Serials of up to 32 bytes fit the inline array; a longer one gets its own vector, sized once
    // so that the pointer stays good.
    BYTE* serial = c->serialInline;
    if (p.serial.size > sizeof c->serialInline) {
        c->serialLong.resize(p.serial.size);
        serial = c->serialLong.data();
    }
    // DER stores the most significant byte first and CERT_INFO wants it last: 01 02 03 becomes 03
    // 02 01.
    std::reverse_copy(p.serial.data, p.serial.data + p.serial.size, serial);
    info.SerialNumber.cbData = static_cast<DWORD>(p.serial.size);
    info.SerialNumber.pbData = serial;

    // The OID texts go into one string, pointed at once it is complete.
    std::string& texts = c->oidTexts;
    texts.reserve(128);
    size_t sigAlgAt = 0, keyAlgAt = 0;
    std::vector<size_t> extAt(p.extensions.size());
    if (!AppendOidText(p.tbsAlgOid, &texts, &sigAlgAt) ||
        !AppendOidText(p.keyAlgOid, &texts, &keyAlgAt))
        return false;
    for (size_t i = 0; i < p.extensions.size(); ++i)
        if (!AppendOidText(p.extensions[i].oid, &texts, &extAt[i]))
            return false;
    // Taken only after the last append, since growth would leave earlier pointers dangling. From
    // here on oidTexts must not change.
    LPSTR base = &texts[0];
    info.SignatureAlgorithm.pszObjId = base + sigAlgAt;
    info.SignatureAlgorithm.Parameters = Blob(p.tbsAlgParams);
    info.Issuer = Blob(p.issuer);
    info.NotBefore = ToFiletime(p.notBefore);
    info.NotAfter = ToFiletime(p.notAfter);
    info.Subject = Blob(p.subject);
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = base + keyAlgAt;
    info.SubjectPublicKeyInfo.Algorithm.Parameters = Blob(p.keyAlgParams);
    info.SubjectPublicKeyInfo.PublicKey = BitBlob(p.publicKey);
    info.IssuerUniqueId = BitBlob(p.issuerUid);
    info.SubjectUniqueId = BitBlob(p.subjectUid);
    // Sized in full before rgExtension takes its address; growing exts afterwards could invalidate
    // that pointer.
    c->exts.resize(p.extensions.size());
    for (size_t i = 0; i < p.extensions.size(); ++i) {
        c->exts[i].pszObjId = base + extAt[i];
        c->exts[i].fCritical = p.extensions[i].critical ? TRUE : FALSE;
        c->exts[i].Value = Blob(p.extensions[i].value);
    }
    info.cExtension = static_cast<DWORD>(c->exts.size());
    info.rgExtension = c->exts.empty() ? nullptr : c->exts.data();
    return true;
}

}  // namespace

// The spans written to out point into data, which must therefore outlive them. Bytes after the
// outer SEQUENCE are refused, and out is meaningful only when the result is true.
bool ParseCertificate(const uint8_t* data, size_t size, ParsedCert* out) {
    der::Reader top(data, size);
    der::Element cert, tbs, alg, sig, e;
    bool ok = top.Expect(der::kSequence, &cert) && top.empty();
    der::Reader r(cert.content);
    // Requiring at least one signature byte keeps the size - 1 below from wrapping round when the
    // unused-bits byte is skipped.
    ok = ok && r.Expect(der::kSequence, &tbs) && r.Expect(der::kSequence, &alg) &&
         r.Expect(der::kBitString, &sig) && r.empty() && sig.content.size >= 1;
    if (ok) {
        der::Reader a(alg.content);
        std::string text;  // (checked here, read as text only when a signature is checked)
        ok = a.Expect(der::kOid, &e) && der::OidToText(e.content, &text);
        out->signatureOid = e.content;
    }
    ok = ok && ParseTbs(tbs, out);
    if (!ok) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        return false;
    }
    out->tbs = tbs.whole;
    out->signatureAlg = alg.whole;
    out->signature = {sig.content.data + 1, sig.content.size - 1};
    return true;
}

// The object is allocated first and the input copied into it before parsing, so every span and
// CERT_INFO pointer refers to memory the object itself owns. The caller may free data once this
// returns.
std::shared_ptr<const CertData> CertData::Parse(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_EOD));
        return nullptr;
    }
    auto c = std::make_shared<CertData>();
    c->encoded.assign(data, data + size);
    // FillInfo reports failure only by its result, for instance on an extension OID that has no
    // text form, so the last error is set here for both steps.
    if (!ParseCertificate(c->encoded.data(), c->encoded.size(), &c->parsed) || !FillInfo(c.get())) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        return nullptr;
    }
    return c;
}

}  // namespace quill::posix::cert

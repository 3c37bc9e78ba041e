// CryptDecodeObject(Ex): every structure type CryptEncodeObject writes, read back into
// CryptoAPI's structures. The structure comes first in the caller's buffer and everything it
// points at (blobs, OID texts, arrays, wide texts) after it, in the same buffer; the size query
// and ERROR_MORE_DATA answer the whole. Input that ends early fails with CRYPT_E_ASN1_EOD, a
// wrong tag with CRYPT_E_ASN1_BADTAG; a failure other than ERROR_MORE_DATA leaves the size 0.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "der.h"
#include "entry_point.h"
#include "utf8.h"
#include "wincrypt.h"

namespace quill::posix {
namespace {

// Where the decoded structure is laid out: a buffer of `capacity` bytes, filled from the front.
// Past the capacity, room is counted but not given (Grab answers a scratch area), so one pass
// tells the size and a second, into a buffer that large, writes it.
class Layout {
  public:
    // base may be nullptr, which makes the layout count only; it is never freed here.
    Layout(BYTE* base, size_t capacity) : base_(base), capacity_(capacity) {}

    // size bytes, aligned for any structure, zeroed.
    void* Grab(size_t size) {
        // Rounds the offset up to the strictest alignment. With 16 bytes, an offset of 21 becomes
        // 32. Only offsets are aligned, so the result is as aligned as base itself.
        used_ = (used_ + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
        const size_t at = used_;
        used_ += size;
        // used_ has already grown, so it keeps the full total even when the room is not there.
        if (base_ == nullptr || used_ > capacity_) {
            // Callers write through the answer in the measuring pass too, so it must be real,
            // zeroed memory. The extra byte keeps the pointer non-null for a size of 0. When the
            // outer vector grows it moves the inner ones, and their bytes stay where they are.
            scratch_.emplace_back(size + 1);
            return scratch_.back().data();
        }
        std::memset(base_ + at, 0, size);
        return base_ + at;
    }
    // No constructor runs: T has to be a plain structure for which all zero bytes are a valid
    // start. Optional fields that the decoders skip rely on that zeroing.
    template <typename T>
    T* New(size_t count = 1) {
        return static_cast<T*>(Grab(sizeof(T) * count));
    }
    BYTE* Copy(const uint8_t* data, size_t size) {
        BYTE* to = static_cast<BYTE*>(Grab(size));
        // An empty span may carry a null pointer, which memcpy must not be given even for 0 bytes.
        if (size != 0)
            std::memcpy(to, data, size);
        return to;
    }
    char* Text(const std::string& text) {
        return reinterpret_cast<char*>(
            Copy(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1));
    }
    // Includes the alignment gaps, so a buffer of this size holds the same sequence of grabs.
    size_t used() const { return used_; }

  private:
    BYTE* base_;
    size_t capacity_;
    size_t used_ = 0;
    // Freed with the layout, so pointers from a measuring pass die with it.
    std::vector<std::vector<BYTE>> scratch_;
};

// The next element, which must carry tag: CRYPT_E_ASN1_EOD when the input ends first (or the
// element runs past it), CRYPT_E_ASN1_BADTAG for another tag.
DWORD Take(der::Reader& r, uint8_t tag, der::Element* e) {
    if (r.empty())
        return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
    if (r.PeekTag() != tag)
        return static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
    // The tag is already known to match, so a failure here means that the length or content does
    // not fit in the input.
    return r.Next(e) ? ERROR_SUCCESS : static_cast<DWORD>(CRYPT_E_ASN1_EOD);
}

// The elements of a SEQUENCE's or SET's content, each of tag (any tag for 0).
DWORD Elements(const der::Span& content, uint8_t tag, std::vector<der::Element>* out) {
    for (der::Reader in(content); !in.empty();) {
        der::Element e;
        if (tag != 0 && in.PeekTag() != tag)
            return static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
        if (!in.Next(&e))
            return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
        out->push_back(e);
    }
    return ERROR_SUCCESS;
}

// Returns from the enclosing function on the first error, so it fits only functions that return
// DWORD. The expression is evaluated once.
#define TRY(expression)                    \
    do {                                   \
        const DWORD tried_ = (expression); \
        if (tried_ != ERROR_SUCCESS)       \
            return tried_;                 \
    } while (0)

// Always copies, so the result does not point into the encoded input. An empty span gives cbData 0
// with a non-null pbData.
void Blob(const der::Span& s, Layout& out, CRYPT_DATA_BLOB* blob) {
    blob->cbData = static_cast<DWORD>(s.size);
    blob->pbData = out.Copy(s.data, s.size);
}

DWORD OidText(const der::Element& e, Layout& out, LPSTR* text) {
    std::string dotted;
    if (!der::OidToText(e.content, &dotted))
        return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
    *text = out.Text(dotted);
    return ERROR_SUCCESS;
}

// A BIT STRING's content: the unused-bits count, then the bytes, reversed when asked (a
// signature, which CryptoAPI keeps least significant byte first).
DWORD Bits(const der::Element& e, bool reversed, Layout& out, CRYPT_BIT_BLOB* bits) {
    // A BIT STRING has at least its count byte, and at most 7 bits of the last byte can be unused.
    if (e.content.size == 0 || e.content.data[0] > 7)
        return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
    // Content 05 A0 gives cUnusedBits 5, cbData 1 and the byte A0. With reversed set, content 00
    // 01 02 03 gives 03 02 01.
    bits->cUnusedBits = e.content.data[0];
    bits->cbData = static_cast<DWORD>(e.content.size - 1);
    bits->pbData = out.Copy(e.content.data + 1, e.content.size - 1);
    if (reversed)
        std::reverse(bits->pbData, bits->pbData + bits->cbData);
    // With no data bytes there is no last byte for the unused bits to belong to.
    if (bits->cbData == 0)
        bits->cUnusedBits = 0;
    return ERROR_SUCCESS;
}

// Reads one AlgorithmIdentifier and moves r past it, so the caller can go on with the element that
// follows. alg must come zeroed from the layout.
DWORD Algorithm(der::Reader& r, Layout& out, CRYPT_ALGORITHM_IDENTIFIER* alg) {
    der::Element seq, oid;
    TRY(Take(r, der::kSequence, &seq));
    der::Reader in(seq.content);
    TRY(Take(in, der::kOid, &oid));
    TRY(OidText(oid, out, &alg->pszObjId));
    // The parameters as they are encoded, whatever they are.
    const uint8_t* params = oid.whole.data + oid.whole.size;
    // The parameters are whatever lies between the end of the OID element and the end of the
    // SEQUENCE. For an OID followed by 05 00, the blob is those two bytes, header included. When
    // nothing follows, the blob keeps its zeroed state.
    const uint8_t* end = seq.content.data + seq.content.size;
    if (params < end)
        Blob({params, static_cast<size_t>(end - params)}, out, &alg->Parameters);
    return ERROR_SUCCESS;
}

// The key bits stay in their encoded order, unlike a signature's, because an encoded key is itself
// a byte string to be parsed.
DWORD PublicKeyInfo(der::Reader& r, Layout& out, CERT_PUBLIC_KEY_INFO* info) {
    der::Element seq, bits;
    TRY(Take(r, der::kSequence, &seq));
    der::Reader in(seq.content);
    TRY(Algorithm(in, out, &info->Algorithm));
    TRY(Take(in, der::kBitString, &bits));
    return Bits(bits, false, out, &info->PublicKey);
}

// ---- Strings -----------------------------------------------------------------------------------

DWORD ValueTypeOf(uint8_t tag) {
    switch (tag) {
        case der::kOctetString:
            return CERT_RDN_OCTET_STRING;
        case 0x12:
            return CERT_RDN_NUMERIC_STRING;
        case der::kPrintableString:
            return CERT_RDN_PRINTABLE_STRING;
        case der::kT61String:
            return CERT_RDN_T61_STRING;
        case 0x15:
            return CERT_RDN_VIDEOTEX_STRING;
        case der::kIa5String:
            return CERT_RDN_IA5_STRING;
        case 0x19:
            return CERT_RDN_GRAPHIC_STRING;
        case 0x1A:
            return CERT_RDN_VISIBLE_STRING;
        case 0x1B:
            return CERT_RDN_GENERAL_STRING;
        case 0x1C:
            return CERT_RDN_UNIVERSAL_STRING;
        case der::kBmpString:
            return CERT_RDN_BMP_STRING;
        case der::kUtf8String:
            return CERT_RDN_UTF8_STRING;
        default:
            return 0;
    }
}

// The characters of a string's content, by its type.
std::u32string Characters(DWORD valueType, const der::Span& s) {
    std::u32string chars;
    switch (valueType) {
        case CERT_RDN_BMP_STRING:
            // Big-endian 16-bit units; an odd last byte is dropped.
            for (size_t i = 0; i + 1 < s.size; i += 2) {
                char32_t c = static_cast<char32_t>(s.data[i] << 8 | s.data[i + 1]);
                // Joins a surrogate pair into one character, if a second unit is there. D83D DE00
                // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its partner
                // is kept as it stands.
                if (c >= 0xD800 && c < 0xDC00 && i + 3 < s.size) {
                    const char32_t low = static_cast<char32_t>(s.data[i + 2] << 8 | s.data[i + 3]);
                    if (low >= 0xDC00 && low < 0xE000) {
                        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                        i += 2;
                    }
                }
                chars.push_back(c);
            }
            break;
        case CERT_RDN_UNIVERSAL_STRING:
            // Big-endian 32-bit units; up to three bytes left at the end are dropped.
            for (size_t i = 0; i + 3 < s.size; i += 4)
                chars.push_back(static_cast<char32_t>(s.data[i]) << 24 |
                                static_cast<char32_t>(s.data[i + 1]) << 16 |
                                static_cast<char32_t>(s.data[i + 2]) << 8 | s.data[i + 3]);
            break;
        case CERT_RDN_UTF8_STRING:
            utf8::DecodeAll(s.data, s.size, [&chars](char32_t c) { chars.push_back(c); });
            break;
        default:  // one byte a character
            // Each byte becomes the character of the same number, whatever the string type, so T61
            // text is read as Latin-1.
            for (size_t i = 0; i < s.size; ++i)
                chars.push_back(s.data[i]);
            break;
    }
    return chars;
}

// The wide text of characters, terminated; cbData counts the characters' bytes without it.
void WideText(const std::u32string& chars, Layout& out, CERT_RDN_VALUE_BLOB* value) {
    // One WCHAR per character and one more that the layout's zeroing leaves as the terminator.
    auto* text = out.New<WCHAR>(chars.size() + 1);
    for (size_t i = 0; i < chars.size(); ++i)
        text[i] = static_cast<WCHAR>(chars[i]);
    value->pbData = reinterpret_cast<BYTE*>(text);
    value->cbData = static_cast<DWORD>(chars.size() * sizeof(WCHAR));
}

// One value as X509_NAME_VALUE (unicode false: the bytes for the narrow types, wide text for
// BMP, UTF-8 and universal strings; another tag is an encoded blob) or X509_UNICODE_NAME_VALUE
// (wide text for every character type; another tag is refused).
DWORD NameValue(const der::Element& e, bool unicode, Layout& out, DWORD* valueType,
                CERT_RDN_VALUE_BLOB* value) {
    const DWORD type = ValueTypeOf(e.tag);
    // An octet string is not text, so the unicode form refuses it, while the other form copies its
    // bytes through the narrow path below.
    if (type == 0 || (unicode && type == CERT_RDN_OCTET_STRING)) {
        if (unicode)
            return static_cast<DWORD>(CRYPT_E_NOT_CHAR_STRING);
        *valueType = CERT_RDN_ENCODED_BLOB;
        // The tag and length are kept here, since the value type alone no longer tells what the
        // element was.
        Blob(e.whole, out, value);
        return ERROR_SUCCESS;
    }
    *valueType = type;
    if (unicode || type == CERT_RDN_BMP_STRING || type == CERT_RDN_UTF8_STRING ||
        type == CERT_RDN_UNIVERSAL_STRING) {
        WideText(Characters(type, e.content), out, value);
        return ERROR_SUCCESS;
    }
    // Narrow bytes, terminated as Windows terminates them.
    value->cbData = static_cast<DWORD>(e.content.size);
    // The extra byte is already zero and is the terminator; cbData does not count it.
    value->pbData = static_cast<BYTE*>(out.Grab(e.content.size + 1));
    if (e.content.size != 0)
        std::memcpy(value->pbData, e.content.data, e.content.size);
    return ERROR_SUCCESS;
}

// Walks the three levels of a name: the SEQUENCE of RDNs, each RDN's SET, and each attribute's
// pair of OID and value. Each array is laid out before what its entries point at.
DWORD Name(der::Reader& r, bool unicode, Layout& out, CERT_NAME_INFO* info) {
    der::Element seq;
    TRY(Take(r, der::kSequence, &seq));
    std::vector<der::Element> rdns;
    TRY(Elements(seq.content, der::kSet, &rdns));
    info->cRDN = static_cast<DWORD>(rdns.size());
    // An empty name (30 00) gives cRDN 0 and a non-null rgRDN. The entries are filled in below
    // even while measuring, when they lie in scratch memory.
    info->rgRDN = out.New<CERT_RDN>(rdns.size());
    for (size_t i = 0; i < rdns.size(); ++i) {
        std::vector<der::Element> atvs;
        TRY(Elements(rdns[i].content, der::kSequence, &atvs));
        CERT_RDN& rdn = info->rgRDN[i];
        rdn.cRDNAttr = static_cast<DWORD>(atvs.size());
        rdn.rgRDNAttr = out.New<CERT_RDN_ATTR>(atvs.size());
        for (size_t a = 0; a < atvs.size(); ++a) {
            der::Reader in(atvs[a].content);
            der::Element oid, value;
            TRY(Take(in, der::kOid, &oid));
            // Take cannot read the value, since its tag may be any; NameValue decides what to do
            // with it.
            if (in.empty())
                return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
            if (!in.Next(&value))
                return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
            CERT_RDN_ATTR& attr = rdn.rgRDNAttr[a];
            TRY(OidText(oid, out, &attr.pszObjId));
            TRY(NameValue(value, unicode, out, &attr.dwValueType, &attr.Value));
        }
    }
    return ERROR_SUCCESS;
}

// ---- Numbers -----------------------------------------------------------------------------------

DWORD Integer(const der::Element& e, int* value) {
    if (e.content.size == 0)
        return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
    if (e.content.size > sizeof(int))
        return static_cast<DWORD>(CRYPT_E_ASN1_LARGE);
    // Starting from all ones extends the sign of a short negative number: 80 becomes FFFFFF80,
    // which is -128, while 00 80 becomes 128.
    uint32_t v = (e.content.data[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (size_t i = 0; i < e.content.size; ++i)
        v = v << 8 | e.content.data[i];
    *value = static_cast<int>(v);
    return ERROR_SUCCESS;
}

// INTEGER content, least significant byte first; unsigned drops the sign byte a high bit needs.
void MultiByte(const der::Element& e, bool isUnsigned, Layout& out, CRYPT_INTEGER_BLOB* blob) {
    der::Span s = e.content;
    // The content 00 C1 02 comes out as 02 C1 when unsigned and as 02 C1 00 when signed. A lone 00
    // is kept, so that zero still has one byte.
    if (isUnsigned && s.size > 1 && s.data[0] == 0) {
        ++s.data;
        --s.size;
    }
    Blob(s, out, blob);
    // Reverses the copy in the layout; the caller's input is not changed.
    std::reverse(blob->pbData, blob->pbData + blob->cbData);
}

// ---- Structures --------------------------------------------------------------------------------

DWORD Decode(LPCSTR type, der::Reader& r, Layout& out) {
    const auto number = reinterpret_cast<uintptr_t>(type);
    const bool isOid = number > 0xFFFF;
    der::Element e;
    // The strcmp runs only for a real pointer; a small number must never be dereferenced.
    if ((isOid && std::strcmp(type, szOID_SUBJECT_KEY_IDENTIFIER) == 0) || number == 25) {
        TRY(Take(r, der::kOctetString, &e));
        Blob(e.content, out, out.New<CRYPT_DATA_BLOB>());
        return ERROR_SUCCESS;
    }
    if ((isOid && std::strcmp(type, szOID_KEY_USAGE) == 0) || number == 14 || number == 26) {
        TRY(Take(r, der::kBitString, &e));
        return Bits(e, false, out, out.New<CRYPT_BIT_BLOB>());
    }
    // Only the OIDs handled above have a decoder, and the switch below is for numbers.
    if (isOid)
        return ERROR_FILE_NOT_FOUND;
    switch (number) {
        case 1: {  // X509_CERT: the signed content
            auto* info = out.New<CERT_SIGNED_CONTENT_INFO>();
            der::Element seq, tbs, sig;
            TRY(Take(r, der::kSequence, &seq));
            der::Reader in(seq.content);
            if (in.empty())
                return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
            // The signed part is taken with any tag and is not looked into, so this works for
            // whatever was signed.
            if (!in.Next(&tbs))
                return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
            // Kept with its tag and length, because the signature is computed over the whole
            // element.
            Blob(tbs.whole, out, &info->ToBeSigned);
            TRY(Algorithm(in, out, &info->SignatureAlgorithm));
            TRY(Take(in, der::kBitString, &sig));
            return Bits(sig, true, out, &info->Signature);
        }
        case 4: {  // X509_CERT_REQUEST_TO_BE_SIGNED
            auto* req = out.New<CERT_REQUEST_INFO>();
            der::Element seq, version, subject, attrs;
            TRY(Take(r, der::kSequence, &seq));
            der::Reader in(seq.content);
            TRY(Take(in, der::kInteger, &version));
            int v = 0;
            TRY(Integer(version, &v));
            // A negative version is not refused; it turns into a large DWORD.
            req->dwVersion = static_cast<DWORD>(v);
            TRY(Take(in, der::kSequence, &subject));
            // The subject stays an encoded name, which the caller can decode in a call of its own.
            Blob(subject.whole, out, &req->Subject);
            TRY(PublicKeyInfo(in, out, &req->SubjectPublicKeyInfo));
            // The attributes element has to be there even when it holds nothing; a request that
            // ends before it fails with CRYPT_E_ASN1_EOD.
            TRY(Take(in, der::ContextTag(0, true), &attrs));
            std::vector<der::Element> list;
            TRY(Elements(attrs.content, der::kSequence, &list));
            req->cAttribute = static_cast<DWORD>(list.size());
            req->rgAttribute = out.New<CRYPT_ATTRIBUTE>(list.size());
            for (size_t i = 0; i < list.size(); ++i) {
                der::Reader a(list[i].content);
                der::Element oid, set;
                TRY(Take(a, der::kOid, &oid));
                TRY(OidText(oid, out, &req->rgAttribute[i].pszObjId));
                TRY(Take(a, der::kSet, &set));
                std::vector<der::Element> values;
                // Attribute values may be of any type, so each is kept as a whole element.
                TRY(Elements(set.content, 0, &values));
                req->rgAttribute[i].cValue = static_cast<DWORD>(values.size());
                req->rgAttribute[i].rgValue = out.New<CRYPT_ATTR_BLOB>(values.size());
                for (size_t k = 0; k < values.size(); ++k)
                    Blob(values[k].whole, out, &req->rgAttribute[i].rgValue[k]);
            }
            return ERROR_SUCCESS;
        }
        case 5: {  // X509_EXTENSIONS
            auto* exts = out.New<CERT_EXTENSIONS>();
            der::Element seq;
            TRY(Take(r, der::kSequence, &seq));
            std::vector<der::Element> list;
            TRY(Elements(seq.content, der::kSequence, &list));
            exts->cExtension = static_cast<DWORD>(list.size());
            exts->rgExtension = out.New<CERT_EXTENSION>(list.size());
            for (size_t i = 0; i < list.size(); ++i) {
                der::Reader in(list[i].content);
                der::Element oid, critical, value;
                TRY(Take(in, der::kOid, &oid));
                TRY(OidText(oid, out, &exts->rgExtension[i].pszObjId));
                // The flag is optional in the encoding. When it is absent, fCritical stays FALSE
                // from the zeroed array.
                if (in.PeekTag() == der::kBoolean) {
                    TRY(Take(in, der::kBoolean, &critical));
                    exts->rgExtension[i].fCritical =
                        critical.content.size == 1 && critical.content.data[0] != 0;
                }
                TRY(Take(in, der::kOctetString, &value));
                // Only the content of the OCTET STRING is copied: the extension's own encoding,
                // ready to be decoded by its OID.
                Blob(value.content, out, &exts->rgExtension[i].Value);
            }
            return ERROR_SUCCESS;
        }
        case 6:
        case 24: {  // X509_NAME_VALUE, X509_UNICODE_NAME_VALUE
            auto* value = out.New<CERT_NAME_VALUE>();
            if (r.empty())
                return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
            if (!r.Next(&e))
                return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
            return NameValue(e, number == 24, out, &value->dwValueType, &value->Value);
        }
        case 7:
        case 20:  // X509_NAME, X509_UNICODE_NAME
            return Name(r, number == 20, out, out.New<CERT_NAME_INFO>());
        case 8:  // X509_PUBLIC_KEY_INFO
            return PublicKeyInfo(r, out, out.New<CERT_PUBLIC_KEY_INFO>());
        case 27: {  // X509_INTEGER
            auto* value = out.New<int>();
            TRY(Take(r, der::kInteger, &e));
            return Integer(e, value);
        }
        case 28:
        case 38: {  // X509_MULTI_BYTE_INTEGER, X509_MULTI_BYTE_UINT
            auto* blob = out.New<CRYPT_INTEGER_BLOB>();
            TRY(Take(r, der::kInteger, &e));
            // MultiByte has no way to report an error, so an INTEGER without content is refused
            // before it is called.
            if (e.content.size == 0)
                return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
            MultiByte(e, number == 38, out, blob);
            return ERROR_SUCCESS;
        }
        case 34: {  // X509_SEQUENCE_OF_ANY
            auto* seq = out.New<CRYPT_SEQUENCE_OF_ANY>();
            TRY(Take(r, der::kSequence, &e));
            std::vector<der::Element> items;
            // Tag 0 lets items of different types stand side by side; each is copied with its
            // header.
            TRY(Elements(e.content, 0, &items));
            seq->cValue = static_cast<DWORD>(items.size());
            seq->rgValue = out.New<CRYPT_DER_BLOB>(items.size());
            for (size_t i = 0; i < items.size(); ++i)
                Blob(items[i].whole, out, &seq->rgValue[i]);
            return ERROR_SUCCESS;
        }
        default:
            return ERROR_FILE_NOT_FOUND;  // as Windows answers a type without a decoder
    }
}

// Lays the structure out at base (capacity bytes; nullptr to measure) and answers its size.
DWORD Run(LPCSTR type, const BYTE* data, DWORD size, BYTE* base, size_t capacity, size_t* used) {
    if (size == 0)
        return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
    der::Reader r(data, size);
    Layout out(base, capacity);
    DWORD decoded = Decode(type, r, out);
    *used = out.used();
    return decoded;
}

}  // namespace
}  // namespace quill::posix

using namespace quill::posix;

extern "C" BOOL WINAPI CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                           const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                           PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo,
                                           DWORD* pcbStructInfo) {
    const Call call = Called(__func__, dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded,
                             dwFlags, pDecodePara, pvStructInfo, pcbStructInfo);
    return Guard(Channel::kText, call, FALSE, [&]() -> BOOL {
        // Checked apart from the other arguments, since failed() writes through this pointer.
        if (pcbStructInfo == nullptr)
            return Fail(static_cast<DWORD>(E_INVALIDARG));
        const bool alloc = (dwFlags & CRYPT_DECODE_ALLOC_FLAG) != 0;
        auto failed = [&](DWORD error) {
            if (error != ERROR_MORE_DATA)
                *pcbStructInfo = 0;
            // With the allocation flag, pvStructInfo is the address of the caller's pointer;
            // clearing it leaves no stale address to be freed after a failure.
            if (alloc && pvStructInfo != nullptr)
                *static_cast<void**>(pvStructInfo) = nullptr;
            return Fail(error);
        };
        // Either encoding is enough: the call is refused only when neither half of the value names
        // one that is known.
        if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING &&
            GET_CMSG_ENCODING_TYPE(dwCertEncodingType) != PKCS_7_ASN_ENCODING)
            return failed(ERROR_FILE_NOT_FOUND);
        if (lpszStructType == nullptr || (pbEncoded == nullptr && cbEncoded != 0))
            return failed(static_cast<DWORD>(E_INVALIDARG));
        size_t needed = 0;
        // Decodes everything once without a buffer. Malformed input is therefore found before any
        // block is allocated or any byte of the caller's structure is written.
        DWORD measured = Run(lpszStructType, pbEncoded, cbEncoded, nullptr, 0, &needed);
        if (measured != ERROR_SUCCESS)
            return failed(measured);
        if (alloc) {
            if (pvStructInfo == nullptr)
                return failed(static_cast<DWORD>(E_INVALIDARG));
            const bool own = pDecodePara != nullptr && pDecodePara->pfnAlloc != nullptr;
            // The block passes to the caller, who frees it with the counterpart of the allocator
            // used: LocalFree, or the one that goes with pfnAlloc. Its content need not be zeroed,
            // as Grab clears each piece.
            void* block = own ? pDecodePara->pfnAlloc(needed) : LocalAlloc(LMEM_FIXED, needed);
            if (block == nullptr)
                return failed(ERROR_NOT_ENOUGH_MEMORY);
            size_t used = 0;
            // The result is not checked, since the same input has just decoded without error and
            // the capacity is the size measured then.
            Run(lpszStructType, pbEncoded, cbEncoded, static_cast<BYTE*>(block), needed, &used);
            *static_cast<void**>(pvStructInfo) = block;
            *pcbStructInfo = static_cast<DWORD>(needed);
            return TRUE;
        }
        // A size query still runs the full decode above, so it also reports bad input.
        if (pvStructInfo == nullptr) {
            *pcbStructInfo = static_cast<DWORD>(needed);
            return TRUE;
        }
        // A five-byte octet string needs 21 bytes on a 64-bit build with 16-byte alignment: 16 for
        // the blob structure, then the bytes. A caller offering 20 is told 21 and its buffer stays
        // untouched.
        if (*pcbStructInfo < needed) {
            *pcbStructInfo = static_cast<DWORD>(needed);
            return Fail(ERROR_MORE_DATA);
        }
        size_t used = 0;
        // The capacity is the measured size, not the caller's, which may be larger; the size
        // handed back is then the part in use.
        Run(lpszStructType, pbEncoded, cbEncoded, static_cast<BYTE*>(pvStructInfo), needed, &used);
        *pcbStructInfo = static_cast<DWORD>(needed);
        return TRUE;
    });
}

extern "C" BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                         const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                         void* pvStructInfo, DWORD* pcbStructInfo) {
    const Call call = Called(__func__, dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded,
                             dwFlags, pvStructInfo, pcbStructInfo);
    return Guard(Channel::kText, call, FALSE, [&]() -> BOOL {
        // The allocation flag is masked out because pvStructInfo is the output buffer here. Left
        // in, it would make the call below store a block's address in that buffer instead of the
        // structure.
        return CryptDecodeObjectEx(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded,
                                   dwFlags & ~CRYPT_DECODE_ALLOC_FLAG, nullptr, pvStructInfo,
                                   pcbStructInfo);
    });
}

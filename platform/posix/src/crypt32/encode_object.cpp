// CryptEncodeObject(Ex): the structures the layer's callers encode, written with the DER writer.
// Each structure type has one encoder; what Windows leaves to the encoder follows Windows:
// BIT STRINGs keep their bytes as given (unused bits masked off), signature bit strings of a
// signed structure are written reversed (CryptoAPI keeps them least significant byte first),
// absent parameters of an RSA signature algorithm are written as NULL, and a SET OF is sorted.
#include <algorithm>
#include <cstring>
#include <string>

#include "crypt_internal.h"
#include "der.h"
#include "encode_internal.h"
#include "entry_point.h"
#include "utf8.h"

namespace quill::posix {
namespace {

using Bytes = std::vector<BYTE>;

// A structure type given as a small number rather than an OID text.
bool IsNumbered(LPCSTR type, uintptr_t number) {
    return reinterpret_cast<uintptr_t>(type) == number;
}
bool IsOid(LPCSTR type, const char* oid) {
    // Values up to 0xFFFF are type numbers stored in the pointer itself, so this comparison must
    // come first: strcmp on such a value would read from an address that is not text.
    return reinterpret_cast<uintptr_t>(type) > 0xFFFF && std::strcmp(type, oid) == 0;
}

// ---- Strings ---------------------------------------------------------------------------------

// The DER tag of a CERT_RDN_* character string type, or 0.
BYTE StringTag(DWORD valueType) {
    // The result 0 doubles as "not a string type", which callers turn into
    // CRYPT_E_NOT_CHAR_STRING. An octet string does get a tag here, so callers that accept
    // characters only have to exclude it themselves.
    switch (valueType) {
        case CERT_RDN_OCTET_STRING:
            return der::kOctetString;
        case CERT_RDN_NUMERIC_STRING:
            return 0x12;
        case CERT_RDN_PRINTABLE_STRING:
            return der::kPrintableString;
        case CERT_RDN_T61_STRING:
            return der::kT61String;
        case CERT_RDN_VIDEOTEX_STRING:
            return 0x15;
        case CERT_RDN_IA5_STRING:
            return der::kIa5String;
        case CERT_RDN_GRAPHIC_STRING:
            return 0x19;
        case CERT_RDN_VISIBLE_STRING:
            return 0x1A;
        case CERT_RDN_GENERAL_STRING:
            return 0x1B;
        case CERT_RDN_UNIVERSAL_STRING:
            return 0x1C;
        case CERT_RDN_BMP_STRING:
            return der::kBmpString;
        case CERT_RDN_UTF8_STRING:
            return der::kUtf8String;
        default:
            return 0;
    }
}

bool IsPrintable(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr(" '()+,-./:=?", static_cast<int>(c)) != nullptr;
}

// The characters of a wide value: cbData bytes of WCHARs, or up to the terminator when cbData is
// 0. On this layer a WCHAR is a whole code point.
std::u32string WideValue(const CERT_RDN_VALUE_BLOB& value) {
    std::u32string chars;
    const auto* text = reinterpret_cast<const WCHAR*>(value.pbData);
    if (text == nullptr)
        return chars;
    // A zero cbData means "terminated text", not "empty text", so the buffer must then end in a
    // zero WCHAR. A null pointer has already returned as no characters.
    if (value.cbData == 0) {
        for (; *text != 0; ++text)
            chars.push_back(static_cast<char32_t>(*text));
    } else {
        // The length is in bytes and the division drops an incomplete last character: with a
        // 4-byte WCHAR, cbData 10 gives two characters and ignores the last two bytes.
        for (DWORD i = 0; i < value.cbData / sizeof(WCHAR); ++i)
            chars.push_back(static_cast<char32_t>(text[i]));
    }
    return chars;
}

// Content bytes of wide characters in the string type's own form; for the narrow types the
// characters must be ones the type holds, else the type's CRYPT_E_INVALID_*_STRING and the index
// of the first one that is not.
DWORD WideContent(DWORD valueType, const std::u32string& chars, Bytes* content, DWORD* badIndex) {
    // On failure the buffer holds the characters before the bad one, so callers use it only after
    // ERROR_SUCCESS.
    content->clear();
    for (size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        // The BMP, universal and UTF-8 cases write all their bytes themselves and continue with
        // the next character. The narrow cases only check the character and break, which leads to
        // the single-byte push below the switch. A new case has to pick one of the two exits, or
        // its character is written twice or not at all.
        switch (valueType) {
            case CERT_RDN_BMP_STRING:
                if (c > 0xFFFF) {
                    // Characters above U+FFFF become a surrogate pair, high half first. For
                    // U+1F600, v is 0xF600, high is 0xD800 + 0x3D = 0xD83D and low is 0xDC00 +
                    // 0x200 = 0xDE00, so the content gets D8 3D DE 00.
                    const char32_t v = c - 0x10000;
                    const char32_t high = 0xD800 + (v >> 10), low = 0xDC00 + (v & 0x3FF);
                    content->insert(content->end(),
                                    {static_cast<BYTE>(high >> 8), static_cast<BYTE>(high),
                                     static_cast<BYTE>(low >> 8), static_cast<BYTE>(low)});
                } else {
                    content->push_back(static_cast<BYTE>(c >> 8));
                    content->push_back(static_cast<BYTE>(c));
                }
                continue;
            case CERT_RDN_UNIVERSAL_STRING:
                // Four bytes per character, most significant first: U+20AC becomes 00 00 20 AC.
                for (int shift = 24; shift >= 0; shift -= 8)
                    content->push_back(static_cast<BYTE>(c >> shift));
                continue;
            case CERT_RDN_UTF8_STRING: {
                unsigned char bytes[4];
                const size_t n = utf8::Encode(c, bytes);
                content->insert(content->end(), bytes, bytes + n);
                continue;
            }
            case CERT_RDN_NUMERIC_STRING:
                if (!((c >= '0' && c <= '9') || c == ' ')) {
                    *badIndex = static_cast<DWORD>(i);
                    return static_cast<DWORD>(CRYPT_E_INVALID_NUMERIC_STRING);
                }
                break;
            case CERT_RDN_PRINTABLE_STRING:
                if (!IsPrintable(c)) {
                    *badIndex = static_cast<DWORD>(i);
                    return static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING);
                }
                break;
            case CERT_RDN_IA5_STRING:
                if (c > 0x7F) {
                    *badIndex = static_cast<DWORD>(i);
                    return static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING);
                }
                break;
            default:  // T61, videotex, graphic, visible, general: one byte per character
                // The code point itself becomes the byte, so U+00E9 is written as E9 and U+0100 is
                // refused. Octet strings do not arrive here, because both callers turn them away
                // before asking for wide content.
                if (c > 0xFF) {
                    *badIndex = static_cast<DWORD>(i);
                    return static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING);
                }
                break;
        }
        content->push_back(static_cast<BYTE>(c));
    }
    return ERROR_SUCCESS;
}

// Without the unicode flag, this decides how EncodeNameValue reads pbData: as WCHARs to convert
// for these three types, as finished content bytes for the others.
bool TakesWideText(DWORD valueType) {
    return valueType == CERT_RDN_BMP_STRING || valueType == CERT_RDN_UTF8_STRING ||
           valueType == CERT_RDN_UNIVERSAL_STRING;
}

// X509_NAME_VALUE (X509_ANY_STRING): bytes as given for the narrow types, wide text for BMP,
// UTF-8 and universal strings; X509_UNICODE_NAME_VALUE: wide text for every character type.
DWORD EncodeNameValue(const CERT_NAME_VALUE* value, bool unicode, Bytes* out, DWORD* badIndex) {
    // This has to precede the code below, which does arithmetic on pbData or reads it according to
    // cbData. A null pointer with a zero length passes and encodes as an empty value.
    if (value->Value.cbData != 0 && value->Value.pbData == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    // The value is already complete DER, so it is copied without a further tag and length. With
    // unicode set the same type falls through to StringTag, has no tag there and ends as
    // CRYPT_E_NOT_CHAR_STRING.
    if (!unicode && value->dwValueType == CERT_RDN_ENCODED_BLOB) {
        out->assign(value->Value.pbData, value->Value.pbData + value->Value.cbData);
        return ERROR_SUCCESS;
    }
    const BYTE tag = StringTag(value->dwValueType);
    if (tag == 0 || (unicode && value->dwValueType == CERT_RDN_OCTET_STRING))
        return static_cast<DWORD>(CRYPT_E_NOT_CHAR_STRING);
    der::Writer w;
    // Only the wide branch checks characters and can set *badIndex; the other one copies the
    // caller's bytes unexamined. *out is assigned after both, so a failed conversion leaves it as
    // it was.
    if (unicode || TakesWideText(value->dwValueType)) {
        Bytes content;
        DWORD made = WideContent(value->dwValueType, WideValue(value->Value), &content, badIndex);
        if (made != ERROR_SUCCESS)
            return made;
        w.Add(tag, content);
    } else {
        w.Add(tag, value->Value.pbData, value->Value.cbData);
    }
    *out = std::move(w.bytes());
    return ERROR_SUCCESS;
}

// ---- Numbers, bits, octets -------------------------------------------------------------------

// X509_MULTI_BYTE_INTEGER (two's complement) and X509_MULTI_BYTE_UINT (unsigned), least
// significant byte first, as the shortest DER INTEGER; no bytes is 0.
DWORD EncodeMultiByte(const CRYPT_INTEGER_BLOB* blob, bool isUnsigned, Bytes* out) {
    if (blob->cbData != 0 && blob->pbData == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    // DER wants the most significant byte first, so the copy is reversed before any trimming; the
    // caller's blob is not changed.
    Bytes be(blob->pbData, blob->pbData + blob->cbData);
    std::reverse(be.begin(), be.end());
    if (be.empty())
        be.push_back(0);
    // Leading zeros go first, then one returns if the top bit is set, since DER would otherwise
    // read the number as negative. The blob 80 00 reverses to 00 80, is trimmed to 80 and gets its
    // zero back: 02 02 00 80. The size test keeps one byte, so zero stays 02 01 00.
    if (isUnsigned) {
        while (be.size() > 1 && be[0] == 0)
            be.erase(be.begin());
        if (be[0] & 0x80)
            be.insert(be.begin(), 0);
    } else {
        // A leading byte may go only if the next byte's top bit still carries the same sign. The
        // blob 80 FF (-128) reverses to FF 80 and shortens to 80, while 80 00 (128) reverses to 00
        // 80 and keeps its zero.
        while (be.size() > 1 &&
               ((be[0] == 0x00 && !(be[1] & 0x80)) || (be[0] == 0xFF && (be[1] & 0x80))))
            be.erase(be.begin());
    }
    der::Writer w;
    w.Add(der::kInteger, be);
    *out = std::move(w.bytes());
    return ERROR_SUCCESS;
}

void EncodeInteger(int value, Bytes* out) {
    BYTE be[4];
    // The cast to unsigned gives negative values their two's complement bit pattern before the
    // shift; the bytes come out most significant first.
    for (int i = 0; i < 4; ++i)
        be[i] = static_cast<BYTE>(static_cast<uint32_t>(value) >> (24 - 8 * i));
    // Two's complement, minimal: drop a leading byte that only repeats the sign of the next.
    size_t first = 0;
    // The bound of 3 keeps at least one byte and keeps be[first + 1] inside the array. For 128 the
    // bytes 00 00 00 80 stop at index 2 and leave 00 80; for -1 the loop runs to index 3 and
    // leaves a single FF.
    while (first < 3 && ((be[first] == 0x00 && !(be[first + 1] & 0x80)) ||
                         (be[first] == 0xFF && (be[first + 1] & 0x80))))
        ++first;
    der::Writer w;
    w.Add(der::kInteger, be + first, 4 - first);
    *out = std::move(w.bytes());
}

// A BIT STRING of the blob's bytes, in the given order or reversed; unused bits are cleared.
DWORD EncodeBits(const CRYPT_BIT_BLOB* bits, bool reversed, der::Writer* w) {
    if ((bits->cbData != 0 && bits->pbData == nullptr) || bits->cUnusedBits > 7)
        return static_cast<DWORD>(E_INVALIDARG);
    // The first content byte of a BIT STRING is its count of unused bits. DER requires 0 there
    // when no bits follow, whatever cUnusedBits says. The check above limits the count to 7, since
    // unused bits can only lie in the last byte.
    Bytes content(1, static_cast<BYTE>(bits->cbData != 0 ? bits->cUnusedBits : 0));
    content.insert(content.end(), bits->pbData, bits->pbData + bits->cbData);
    // Only the data is reversed; the count must stay in front.
    if (reversed)
        std::reverse(content.begin() + 1, content.end());
    // The mask comes after the reversal, because unused bits belong to the last byte as written,
    // which for a reversed blob is its first byte. With 3 unused bits the mask is F8, so a single
    // byte FF is written as 03 02 03 F8. With no data, content.back() would be the count byte
    // itself.
    if (bits->cbData != 0)
        content.back() &= static_cast<BYTE>(0xFF << content[0]);
    w->Add(der::kBitString, content);
    return ERROR_SUCCESS;
}

DWORD EncodeBlob(BYTE tag, const CRYPT_DATA_BLOB* blob, Bytes* out) {
    if (blob->cbData != 0 && blob->pbData == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    der::Writer w;
    w.Add(tag, blob->pbData, blob->cbData);
    *out = std::move(w.bytes());
    return ERROR_SUCCESS;
}

// ---- Structures ------------------------------------------------------------------------------

DWORD AddRaw(const CRYPT_DER_BLOB& blob, der::Writer* w) {
    // The blob must already be complete DER: it is copied without being parsed, and its tag and
    // length are not checked. An empty blob adds nothing.
    if (blob.cbData != 0 && blob.pbData == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    w->Raw(blob.pbData, blob.cbData);
    return ERROR_SUCCESS;
}

DWORD AddOid(const char* oid, der::Writer* w) {
    if (oid == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    // A missing OID and a malformed one give different errors: null is E_INVALIDARG, while text
    // the writer cannot turn into an OID is CRYPT_E_ASN1_ERROR.
    return w->Oid(oid) ? ERROR_SUCCESS : static_cast<DWORD>(CRYPT_E_ASN1_ERROR);
}

// An AlgorithmIdentifier of a signature: absent parameters of the RSA family become NULL.
DWORD AddSignatureAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg, der::Writer* w) {
    der::Writer inner;
    DWORD made = AddOid(alg.pszObjId, &inner);
    if (made != ERROR_SUCCESS)
        return made;
    // Parameters that are present are copied as given, whatever the algorithm. Without them, the
    // 15-character prefix decides: 1.2.840.113549.1.1.11 gets a NULL (05 00), whereas
    // 1.2.840.10045.4.3.2 gets no parameters element. The prefix test can read pszObjId because
    // AddOid has already refused null.
    if (alg.Parameters.cbData != 0) {
        made = AddRaw(alg.Parameters, &inner);
        if (made != ERROR_SUCCESS)
            return made;
    } else if (std::strncmp(alg.pszObjId, "1.2.840.113549.", 15) == 0) {
        inner.Null();
    }
    w->Add(der::kSequence, inner);
    return ERROR_SUCCESS;
}

// DER's SET OF: the elements in ascending order of their encodings.
void AddSetOf(BYTE tag, std::vector<Bytes> elements, der::Writer* w) {
    // Vectors compare byte by byte as unsigned values, with a prefix before the longer sequence,
    // so 02 01 03 goes ahead of 02 01 05. The list was taken by value, so sorting it leaves the
    // caller's structure alone. Duplicates are kept, and an empty list still writes the tag with
    // length 0.
    std::sort(elements.begin(), elements.end());
    Bytes content;
    for (const Bytes& e : elements)
        content.insert(content.end(), e.begin(), e.end());
    w->Add(tag, content);
}

// X509_NAME and X509_UNICODE_NAME: a SEQUENCE of RDNs, each a SET OF type and value.
DWORD EncodeName(const CERT_NAME_INFO* name, bool unicode, Bytes* out, DWORD* badIndex) {
    if (name->cRDN != 0 && name->rgRDN == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    // RDNs keep the caller's order, which is part of the name's meaning; only the attributes
    // within one RDN are sorted. A name with no RDNs becomes the empty sequence 30 00.
    der::Writer rdns;
    for (DWORD i = 0; i < name->cRDN; ++i) {
        const CERT_RDN& rdn = name->rgRDN[i];
        if (rdn.cRDNAttr != 0 && rdn.rgRDNAttr == nullptr)
            return static_cast<DWORD>(E_INVALIDARG);
        std::vector<Bytes> atvs;
        for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
            const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[a];
            der::Writer atv;
            DWORD made = AddOid(attr.pszObjId, &atv);
            // The attribute is repackaged as a CERT_NAME_VALUE so that names and single values
            // share one encoder and its errors. A *badIndex set there counts within this
            // attribute's value and does not tell which attribute it was.
            CERT_NAME_VALUE value = {attr.dwValueType, attr.Value};
            Bytes encoded;
            if (made == ERROR_SUCCESS)
                made = EncodeNameValue(&value, unicode, &encoded, badIndex);
            if (made != ERROR_SUCCESS)
                return made;
            // The encoded value already carries its tag and length, so it goes in raw beside the
            // OID.
            atv.Raw(encoded.data(), encoded.size());
            der::Writer wrapped;
            wrapped.Add(der::kSequence, atv);
            atvs.push_back(std::move(wrapped.bytes()));
        }
        AddSetOf(der::kSet, std::move(atvs), &rdns);
    }
    der::Writer w;
    w.Add(der::kSequence, rdns);
    *out = std::move(w.bytes());
    return ERROR_SUCCESS;
}

DWORD EncodeSequenceOfAny(const CRYPT_SEQUENCE_OF_ANY* seq, Bytes* out) {
    if (seq->cValue != 0 && seq->rgValue == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    // This is a SEQUENCE, not a SET OF: the elements stay in the caller's order and are not
    // sorted. No elements gives 30 00.
    der::Writer inner;
    for (DWORD i = 0; i < seq->cValue; ++i) {
        DWORD added = AddRaw(seq->rgValue[i], &inner);
        if (added != ERROR_SUCCESS)
            return added;
    }
    der::Writer w;
    w.Add(der::kSequence, inner);
    *out = std::move(w.bytes());
    return ERROR_SUCCESS;
}

DWORD EncodeExtensions(const CERT_EXTENSIONS* exts, Bytes* out) {
    if (exts->cExtension != 0 && exts->rgExtension == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    der::Writer list;
    for (DWORD i = 0; i < exts->cExtension; ++i) {
        const CERT_EXTENSION& ext = exts->rgExtension[i];
        der::Writer one;
        DWORD made = AddOid(ext.pszObjId, &one);
        if (made != ERROR_SUCCESS)
            return made;
        // The critical flag defaults to FALSE, and DER leaves default values out, so it is written
        // only when set. DER also allows just FF for TRUE, hence the fixed byte instead of the
        // caller's fCritical value.
        if (ext.fCritical) {
            const BYTE kTrue = 0xFF;
            one.Add(der::kBoolean, &kTrue, 1);
        }
        if (ext.Value.cbData != 0 && ext.Value.pbData == nullptr)
            return static_cast<DWORD>(E_INVALIDARG);
        // The extension's value is already encoded by the caller and is wrapped here as opaque
        // bytes; an empty one still writes 04 00.
        one.Add(der::kOctetString, ext.Value.pbData, ext.Value.cbData);
        list.Add(der::kSequence, one);
    }
    der::Writer w;
    w.Add(der::kSequence, list);
    *out = std::move(w.bytes());
    return ERROR_SUCCESS;
}

DWORD EncodeRequestToBeSigned(const CERT_REQUEST_INFO* req, Bytes* out) {
    if (req->cAttribute != 0 && req->rgAttribute == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    der::Writer body;
    // The parts must follow in the order PKCS#10 gives them: version, subject, public key,
    // attributes. The subject is taken as an already encoded name and copied as it is.
    body.SmallInteger(req->dwVersion);
    DWORD made = AddRaw(req->Subject, &body);
    if (made != ERROR_SUCCESS)
        return made;
    Bytes spki;
    // EncodePublicKeyInfo reports only success or failure, and its failure becomes
    // CRYPT_E_ASN1_ERROR below. Testing the pointer first lets a missing one be told apart as
    // E_INVALIDARG.
    if (req->SubjectPublicKeyInfo.PublicKey.cbData != 0 &&
        req->SubjectPublicKeyInfo.PublicKey.pbData == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    if (!EncodePublicKeyInfo(&req->SubjectPublicKeyInfo, &spki))
        return static_cast<DWORD>(CRYPT_E_ASN1_ERROR);
    body.Raw(spki.data(), spki.size());
    std::vector<Bytes> attributes;
    for (DWORD i = 0; i < req->cAttribute; ++i) {
        const CRYPT_ATTRIBUTE& attr = req->rgAttribute[i];
        if (attr.cValue != 0 && attr.rgValue == nullptr)
            return static_cast<DWORD>(E_INVALIDARG);
        der::Writer one;
        made = AddOid(attr.pszObjId, &one);
        if (made != ERROR_SUCCESS)
            return made;
        // Two levels are sorted: the values within each attribute here, and after the loop the
        // finished attributes against each other. Each value must already be DER, as it is copied
        // without parsing.
        std::vector<Bytes> values;
        for (DWORD v = 0; v < attr.cValue; ++v) {
            if (attr.rgValue[v].cbData != 0 && attr.rgValue[v].pbData == nullptr)
                return static_cast<DWORD>(E_INVALIDARG);
            values.emplace_back(attr.rgValue[v].pbData,
                                attr.rgValue[v].pbData + attr.rgValue[v].cbData);
        }
        AddSetOf(der::kSet, std::move(values), &one);
        der::Writer wrapped;
        wrapped.Add(der::kSequence, one);
        attributes.push_back(std::move(wrapped.bytes()));
    }
    // The context tag [0] takes the place of the SET tag, since the field is implicitly tagged. It
    // is written even when there are no attributes, as A0 00.
    AddSetOf(der::ContextTag(0, true), std::move(attributes), &body);
    der::Writer w;
    w.Add(der::kSequence, body);
    *out = std::move(w.bytes());
    return ERROR_SUCCESS;
}

DWORD EncodeSignedContent(const CERT_SIGNED_CONTENT_INFO* signed_, Bytes* out) {
    der::Writer body;
    // The signed part is copied byte for byte; encoding it anew could change bytes the signature
    // was computed over. Each later step runs only if the one before succeeded, so the first error
    // is the one returned.
    DWORD made = AddRaw(signed_->ToBeSigned, &body);
    if (made == ERROR_SUCCESS)
        made = AddSignatureAlgorithm(signed_->SignatureAlgorithm, &body);
    if (made == ERROR_SUCCESS)
        made = EncodeBits(&signed_->Signature, true, &body);
    if (made != ERROR_SUCCESS)
        return made;
    der::Writer w;
    w.Add(der::kSequence, body);
    *out = std::move(w.bytes());
    return ERROR_SUCCESS;
}

DWORD Encode(LPCSTR type, const void* info, Bytes* out, DWORD* badIndex) {
    if (type == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    // The type is checked before info, so an unknown type answers ERROR_FILE_NOT_FOUND even with a
    // null structure. A type added to this list needs its own branch below, or it falls through to
    // the BIT STRING encoder at the end, which would read its structure as a CRYPT_BIT_BLOB.
    const bool known = IsNumbered(type, 1) || IsNumbered(type, 4) || IsNumbered(type, 5) ||
                       IsNumbered(type, 6) || IsNumbered(type, 8) || IsNumbered(type, 14) ||
                       IsNumbered(type, 24) || IsNumbered(type, 25) || IsNumbered(type, 26) ||
                       IsNumbered(type, 27) || IsNumbered(type, 34) || IsNumbered(type, 7) ||
                       IsNumbered(type, 20) || IsNumbered(type, 28) || IsNumbered(type, 38) ||
                       IsOid(type, szOID_SUBJECT_KEY_IDENTIFIER) || IsOid(type, szOID_KEY_USAGE);
    if (!known)
        return ERROR_FILE_NOT_FOUND;  // as Windows answers a type without an installed encoder
    if (info == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    if (IsNumbered(type, 1))
        return EncodeSignedContent(static_cast<const CERT_SIGNED_CONTENT_INFO*>(info), out);
    if (IsNumbered(type, 4))
        return EncodeRequestToBeSigned(static_cast<const CERT_REQUEST_INFO*>(info), out);
    if (IsNumbered(type, 5))
        return EncodeExtensions(static_cast<const CERT_EXTENSIONS*>(info), out);
    // Both numbers share a structure and an encoder; the second one just switches on wide text.
    // The pairs 7 and 20, and 28 and 38, work the same way, with 38 selecting the unsigned form.
    if (IsNumbered(type, 6) || IsNumbered(type, 24))
        return EncodeNameValue(static_cast<const CERT_NAME_VALUE*>(info), IsNumbered(type, 24), out,
                               badIndex);
    if (IsNumbered(type, 8)) {
        const auto* key = static_cast<const CERT_PUBLIC_KEY_INFO*>(info);
        if (key->PublicKey.cbData != 0 && key->PublicKey.pbData == nullptr)
            return static_cast<DWORD>(E_INVALIDARG);
        return EncodePublicKeyInfo(key, out) ? ERROR_SUCCESS
                                             : static_cast<DWORD>(CRYPT_E_ASN1_ERROR);
    }
    if (IsNumbered(type, 7) || IsNumbered(type, 20))
        return EncodeName(static_cast<const CERT_NAME_INFO*>(info), IsNumbered(type, 20), out,
                          badIndex);
    if (IsNumbered(type, 28) || IsNumbered(type, 38))
        return EncodeMultiByte(static_cast<const CRYPT_INTEGER_BLOB*>(info), IsNumbered(type, 38),
                               out);
    if (IsNumbered(type, 27)) {
        EncodeInteger(*static_cast<const int*>(info), out);
        return ERROR_SUCCESS;
    }
    if (IsNumbered(type, 34))
        return EncodeSequenceOfAny(static_cast<const CRYPT_SEQUENCE_OF_ANY*>(info), out);
    if (IsNumbered(type, 25) || IsOid(type, szOID_SUBJECT_KEY_IDENTIFIER))
        return EncodeBlob(der::kOctetString, static_cast<const CRYPT_DATA_BLOB*>(info), out);
    // X509_BITS, X509_KEY_USAGE and the key usage OID: a BIT STRING of the bytes as given.
    der::Writer w;
    // What remains of the accepted types is 14, 26 and the key usage OID. Their bytes are not
    // reversed, unlike the signature in EncodeSignedContent.
    DWORD made = EncodeBits(static_cast<const CRYPT_BIT_BLOB*>(info), false, &w);
    if (made == ERROR_SUCCESS)
        *out = std::move(w.bytes());
    return made;
}

}  // namespace

DWORD EncodeCharacters(DWORD valueType, const std::u32string& chars, std::vector<BYTE>* der,
                       DWORD* badIndex) {
    const BYTE tag = StringTag(valueType);
    // Octet strings have a tag but hold no characters, so they are refused here just as
    // EncodeNameValue refuses them for wide text. *der is written only on success.
    if (tag == 0 || valueType == CERT_RDN_OCTET_STRING)
        return static_cast<DWORD>(CRYPT_E_NOT_CHAR_STRING);
    Bytes content;
    DWORD made = WideContent(valueType, chars, &content, badIndex);
    if (made != ERROR_SUCCESS)
        return made;
    der::Writer w;
    w.Add(tag, content);
    *der = std::move(w.bytes());
    return ERROR_SUCCESS;
}

bool IsPrintableCharacter(char32_t c) {
    return IsPrintable(c);
}

DWORD EncodeStructure(LPCSTR structType, const void* info, std::vector<BYTE>* der) {
    // The index of a bad character is dropped here; callers that need it use EncodeCharacters. The
    // error is returned, and setting the last error is left to the caller.
    DWORD badIndex = 0;
    return Encode(structType, info, der, &badIndex);
}

}  // namespace quill::posix

using namespace quill::posix;

extern "C" BOOL WINAPI CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                           const void* pvStructInfo, DWORD dwFlags,
                                           PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded,
                                           DWORD* pcbEncoded) {
    const Call call = Called(__func__, dwCertEncodingType, lpszStructType, pvStructInfo, dwFlags,
                             pEncodePara, pvEncoded, pcbEncoded);
    return Guard(Channel::kText, call, FALSE, [&]() -> BOOL {
        // Either half of the encoding type is enough: the call is refused only when neither the
        // certificate half nor the message half names a known encoding.
        if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING &&
            GET_CMSG_ENCODING_TYPE(dwCertEncodingType) != PKCS_7_ASN_ENCODING)
            return Fail(ERROR_FILE_NOT_FOUND);
        if (pcbEncoded == nullptr)
            return Fail(static_cast<DWORD>(E_INVALIDARG));
        Bytes der;
        DWORD badIndex = 0;
        DWORD made = Encode(lpszStructType, pvStructInfo, &der, &badIndex);
        // For these three errors *pcbEncoded carries a character index instead of a size, so a
        // caller must look at the last error before treating it as a length.
        if (made != ERROR_SUCCESS) {
            // The string encoders tell which character a string type cannot hold.
            if (made == static_cast<DWORD>(CRYPT_E_INVALID_NUMERIC_STRING) ||
                made == static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING) ||
                made == static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING))
                *pcbEncoded = badIndex;
            return Fail(made);
        }
        // The flag changes what pvEncoded means. Without it, pvEncoded is the caller's buffer and
        // ReturnBytes deals with it and the size; with it, pvEncoded is the address of a pointer
        // that receives a new block, so null cannot be accepted.
        if ((dwFlags & CRYPT_ENCODE_ALLOC_FLAG) == 0)
            return ReturnBytes(kCrypt32Sizes, der, pvEncoded, pcbEncoded);
        if (pvEncoded == nullptr)
            return Fail(static_cast<DWORD>(E_INVALIDARG));
        // The block passes to the caller, who releases it with the counterpart of whichever
        // allocator made it, LocalFree for LocalAlloc. The pointer and size are stored only once
        // the allocation has succeeded.
        const bool own = pEncodePara != nullptr && pEncodePara->pfnAlloc != nullptr;
        void* block = own ? pEncodePara->pfnAlloc(der.size()) : LocalAlloc(LMEM_FIXED, der.size());
        if (block == nullptr)
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        if (!der.empty())
            std::memcpy(block, der.data(), der.size());
        *static_cast<void**>(pvEncoded) = block;
        *pcbEncoded = static_cast<DWORD>(der.size());
        return TRUE;
    });
}

extern "C" BOOL WINAPI CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                         const void* pvStructInfo, BYTE* pbEncoded,
                                         DWORD* pcbEncoded) {
    const Call call =
        Called(__func__, dwCertEncodingType, lpszStructType, pvStructInfo, pbEncoded, pcbEncoded);
    return Guard(Channel::kText, call, FALSE, [&] {
        // With flags of 0 the allocating path cannot be taken, so pbEncoded is treated as a plain
        // buffer throughout.
        return CryptEncodeObjectEx(dwCertEncodingType, lpszStructType, pvStructInfo, 0, nullptr,
                                   pbEncoded, pcbEncoded);
    });
}

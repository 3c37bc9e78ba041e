// CertStrToNameW: a distinguished name from its text form, as Windows reads it. The text is a
// list of RDNs "KEY=value", separated by ',' or ';' (only the one the COMMA, SEMICOLON or CRLF
// flag names, when one does), attributes of one RDN joined by '+' (unless NO_PLUS). A key is an
// X.500 key (CN, O, ...; any case), a dotted OID, or "OID." and a dotted OID. White space around
// keys and values is skipped; a value in double quotes keeps separators and white space, a
// doubled quote standing for one; an empty value must be quoted. Values become PrintableString
// where every character allows, else BMPString (UTF8String with
// CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG); E and DC are IA5String, C is PrintableString only.
// CERT_NAME_STR_REVERSE_FLAG writes the RDNs in the reverse order.
#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "der.h"
#include "encode_internal.h"
#include "entry_point.h"

namespace quill::posix {
namespace {

using Bytes = std::vector<BYTE>;

enum class Kind { kAny, kIa5, kPrintable };

struct InputKey {
    const wchar_t* key;
    const char* oid;
    Kind kind;
};

const InputKey kKeys[] = {
    {L"CN", "2.5.4.3", Kind::kAny},
    {L"SN", "2.5.4.4", Kind::kAny},
    {L"SERIALNUMBER", "2.5.4.5", Kind::kPrintable},
    {L"C", "2.5.4.6", Kind::kPrintable},
    {L"L", "2.5.4.7", Kind::kAny},
    {L"S", "2.5.4.8", Kind::kAny},
    {L"ST", "2.5.4.8", Kind::kAny},
    {L"STREET", "2.5.4.9", Kind::kAny},
    {L"O", "2.5.4.10", Kind::kAny},
    {L"OU", "2.5.4.11", Kind::kAny},
    {L"T", "2.5.4.12", Kind::kAny},
    {L"Title", "2.5.4.12", Kind::kAny},
    {L"Description", "2.5.4.13", Kind::kAny},
    {L"PostalCode", "2.5.4.17", Kind::kAny},
    {L"POBox", "2.5.4.18", Kind::kAny},
    {L"Phone", "2.5.4.20", Kind::kPrintable},
    {L"X21Address", "2.5.4.24", Kind::kAny},
    {L"G", "2.5.4.42", Kind::kAny},
    {L"GivenName", "2.5.4.42", Kind::kAny},
    {L"I", "2.5.4.43", Kind::kAny},
    {L"Initials", "2.5.4.43", Kind::kAny},
    {L"dnQualifier", "2.5.4.46", Kind::kPrintable},
    {L"E", "1.2.840.113549.1.9.1", Kind::kIa5},
    {L"Email", "1.2.840.113549.1.9.1", Kind::kIa5},
    {L"UID", "0.9.2342.19200300.100.1.1", Kind::kAny},
    {L"DC", "0.9.2342.19200300.100.1.25", Kind::kIa5},
};

bool EqualNoCase(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i])))
            return false;
    return i == a.size() && b[i] == 0;
}

bool IsSpace(WCHAR c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// The parser's position in the caller's text; an error leaves it at the offending character.
struct Parser {
    const WCHAR* p;
    DWORD flags;

    void SkipSpace() {
        while (IsSpace(*p) && !(RdnSeparatorHere()))
            ++p;
    }
    // Length of the RDN separator at p, or 0.
    size_t RdnSeparatorLength() const {
        if (flags & CERT_NAME_STR_CRLF_FLAG)
            return p[0] == L'\r' && p[1] == L'\n' ? 2 : 0;
        if (flags & CERT_NAME_STR_COMMA_FLAG)
            return *p == L',' ? 1 : 0;
        if (flags & CERT_NAME_STR_SEMICOLON_FLAG)
            return *p == L';' ? 1 : 0;
        return *p == L',' || *p == L';' ? 1 : 0;
    }
    bool RdnSeparatorHere() const {
        return (flags & CERT_NAME_STR_CRLF_FLAG) != 0 && RdnSeparatorLength() != 0;
    }
    bool PlusHere() const { return *p == L'+' && !(flags & CERT_NAME_STR_NO_PLUS_FLAG); }
};

// One attribute: the OID of its key and its value's text.
struct Attribute {
    const WCHAR* valueAt = nullptr;  // where the value's text starts
    std::string oid;
    Kind kind = Kind::kAny;
    std::u32string value;
};

bool ReadKey(Parser& in, Attribute* attr) {
    in.SkipSpace();
    const WCHAR* start = in.p;
    std::wstring key;
    while (*in.p != 0 && *in.p != L'=' && !IsSpace(*in.p) && in.RdnSeparatorLength() == 0 &&
           !in.PlusHere())
        key.push_back(*in.p++);
    in.SkipSpace();
    if (key.empty() || *in.p != L'=') {
        in.p = start;
        return false;
    }
    ++in.p;
    for (const InputKey& k : kKeys) {
        if (EqualNoCase(key, k.key)) {
            attr->oid = k.oid;
            attr->kind = k.kind;
            return true;
        }
    }
    // A dotted OID, bare or after "OID.".
    std::wstring dotted = key;
    if (dotted.size() > 4 && EqualNoCase(dotted.substr(0, 4), L"OID."))
        dotted = dotted.substr(4);
    std::string narrow;
    for (WCHAR c : dotted) {
        if ((c < L'0' || c > L'9') && c != L'.') {
            in.p = start;
            return false;
        }
        narrow.push_back(static_cast<char>(c));
    }
    std::vector<uint8_t> content;
    if (!der::OidFromText(narrow.c_str(), &content)) {
        in.p = start;
        return false;
    }
    attr->oid = narrow;
    return true;
}

bool ReadValue(Parser& in, Attribute* attr) {
    in.SkipSpace();
    attr->valueAt = in.p;
    if (*in.p == L'"') {
        const WCHAR* open = in.p++;
        while (true) {
            if (*in.p == 0)
                return false;  // no closing quote: the error is at the end of the text
            (void)open;
            if (*in.p == L'"') {
                if (in.p[1] != L'"')
                    break;
                ++in.p;
            }
            attr->value.push_back(static_cast<char32_t>(*in.p++));
        }
        ++in.p;
        in.SkipSpace();
        // Only the end, a separator or a '+' may follow a quoted value.
        return *in.p == 0 || in.RdnSeparatorLength() != 0 || in.PlusHere();
    }
    const WCHAR* start = in.p;
    while (*in.p != 0 && in.RdnSeparatorLength() == 0 && !in.PlusHere())
        ++in.p;
    const WCHAR* end = in.p;
    while (end > start && IsSpace(end[-1]))
        --end;
    if (end == start) {
        in.p = start;  // an empty value must be quoted ("")
        return false;
    }
    for (const WCHAR* c = start; c < end; ++c)
        attr->value.push_back(static_cast<char32_t>(*c));
    return true;
}

DWORD EncodeAttribute(const Attribute& attr, DWORD flags, Bytes* out, DWORD* badIndex) {
    DWORD type;
    if (attr.kind == Kind::kIa5) {
        type = CERT_RDN_IA5_STRING;
    } else if (attr.kind == Kind::kPrintable ||
               std::all_of(attr.value.begin(), attr.value.end(), IsPrintableCharacter)) {
        type = CERT_RDN_PRINTABLE_STRING;
    } else {
        type = (flags & CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG) ? CERT_RDN_UTF8_STRING
                                                                : CERT_RDN_BMP_STRING;
    }
    Bytes value;
    DWORD made = EncodeCharacters(type, attr.value, &value, badIndex);
    if (made != ERROR_SUCCESS)
        return made;
    der::Writer atv;
    atv.Oid(attr.oid.c_str());
    atv.Raw(value.data(), value.size());
    der::Writer w;
    w.Add(der::kSequence, atv);
    *out = std::move(w.bytes());
    return ERROR_SUCCESS;
}

// The Name's DER, or an error with the parser left at the offending character.
DWORD Parse(Parser& in, Bytes* name) {
    std::vector<Bytes> rdns;
    in.SkipSpace();
    while (*in.p != 0) {
        std::vector<Bytes> attrs;
        while (true) {
            Attribute attr;
            if (!ReadKey(in, &attr) || !ReadValue(in, &attr))
                return static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING);
            Bytes encoded;
            DWORD badIndex = 0;
            DWORD made = EncodeAttribute(attr, in.flags, &encoded, &badIndex);
            if (made != ERROR_SUCCESS) {
                in.p = attr.valueAt + badIndex;  // the character the string type cannot hold
                return made;
            }
            attrs.push_back(std::move(encoded));
            if (!in.PlusHere())
                break;
            ++in.p;
        }
        std::sort(attrs.begin(), attrs.end());  // a SET OF, in DER order
        Bytes content;
        for (const Bytes& a : attrs)
            content.insert(content.end(), a.begin(), a.end());
        der::Writer rdn;
        rdn.Add(der::kSet, content);
        rdns.push_back(std::move(rdn.bytes()));
        if (*in.p == 0)
            break;
        in.p += in.RdnSeparatorLength();
        in.SkipSpace();
    }
    if (in.flags & CERT_NAME_STR_REVERSE_FLAG)
        std::reverse(rdns.begin(), rdns.end());
    Bytes content;
    for (const Bytes& r : rdns)
        content.insert(content.end(), r.begin(), r.end());
    der::Writer w;
    w.Add(der::kSequence, content);
    *name = std::move(w.bytes());
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace quill::posix

using namespace quill::posix;

extern "C" BOOL WINAPI CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType,
                                      void* pvReserved, BYTE* pbEncoded, DWORD* pcbEncoded,
                                      LPCWSTR* ppszError) {
    (void)pvReserved;
    const Call call = Called(__func__, dwCertEncodingType, pszX500, dwStrType, pvReserved,
                             pbEncoded, pcbEncoded, ppszError);
    return Guard(Channel::kText, call, FALSE, [&]() -> BOOL {
        if (ppszError != nullptr)
            *ppszError = nullptr;
        if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING)
            return Fail(ERROR_FILE_NOT_FOUND);
        // No form given means the X.500 form.
        const DWORD type = (dwStrType & 0xFFFF) == 0 ? dwStrType | CERT_X500_NAME_STR : dwStrType;
        const DWORD form = type & 0xFFFF;
        if (pszX500 == nullptr || (form != CERT_X500_NAME_STR && form != CERT_OID_NAME_STR))
            return Fail(static_cast<DWORD>(E_INVALIDARG));
        Parser in{pszX500, type};
        Bytes name;
        DWORD parsed = Parse(in, &name);
        if (parsed != ERROR_SUCCESS) {
            if (ppszError != nullptr)
                *ppszError = in.p;
            return Fail(parsed);
        }
        return ReturnBytes(kCrypt32Sizes, name, pbEncoded, pcbEncoded);
    });
}

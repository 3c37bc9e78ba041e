// Names as text: CertNameToStrW/A for the simple, OID and X.500 forms. RDNs are rendered in
// encoded order (CERT_NAME_STR_REVERSE_FLAG turns it round), ", " between RDNs, " + " between
// the attributes of a multi-valued RDN, and values quoted as Windows quotes them.
#include <algorithm>
#include <cstring>
#include <string>

#include "cert_internal.h"

namespace {

// One row of the table that KeyOf searches: an attribute type in the dotted form der::OidToText
// yields, and the key Render writes for it. Both pointers refer to string literals, so a returned
// key stays valid for the life of the program.
struct NameKey {
    const char* oid;
    const wchar_t* key;
};

// The X.500 keys Windows writes; other attributes are shown by their dotted OID.
const NameKey kKeys[] = {
    {"2.5.4.3", L"CN"},
    {"2.5.4.4", L"SN"},
    {"2.5.4.5", L"SERIALNUMBER"},
    {"2.5.4.6", L"C"},
    {"2.5.4.7", L"L"},
    {"2.5.4.8", L"S"},
    {"2.5.4.9", L"STREET"},
    {"2.5.4.10", L"O"},
    {"2.5.4.11", L"OU"},
    {"2.5.4.12", L"T"},
    {"2.5.4.13", L"Description"},
    {"2.5.4.16", L"PostalAddress"},
    {"2.5.4.17", L"PostalCode"},
    {"2.5.4.18", L"POBox"},
    {"2.5.4.20", L"Phone"},
    {"2.5.4.23", L"X21Address"},
    {"2.5.4.42", L"G"},
    {"2.5.4.43", L"I"},
    {"2.5.4.46", L"dnQualifier"},
    {"1.2.840.113549.1.9.1", L"E"},
    {"1.2.840.113549.1.9.2", L"unstructuredName"},
    {"1.2.840.113549.1.9.8", L"unstructuredAddress"},
    {"0.9.2342.19200300.100.1.1", L"UID"},
    {"0.9.2342.19200300.100.1.25", L"DC"},
};

// Compares the whole dotted text, so a row matches only if spelled exactly as OidToText spells it.
// On nullptr Render writes the OID itself in the key's place.
const wchar_t* KeyOf(const std::string& oid) {
    for (const NameKey& k : kKeys)
        if (oid == k.oid)
            return k.key;
    return nullptr;
}

// Each byte becomes the character of the same number, so 0xE9 gives U+00E9; no byte is refused.
void AppendLatin1(const der::Span& s, std::wstring* out) {
    for (size_t i = 0; i < s.size; ++i)
        *out += static_cast<WCHAR>(s.data[i]);
}

// Relies on Utf8ToWide putting U+FFFD wherever a sequence is malformed: if none turns up, the text
// decoded fully.
bool ValidUtf8(const der::Span& s) {
    std::string text(reinterpret_cast<const char*>(s.data), s.size);
    std::wstring wide = quill_cert::Utf8ToWide(text);
    return wide.find(static_cast<WCHAR>(0xFFFD)) == std::wstring::npos;
}

// The value as text; false for a value that is not a character string.
bool ValueText(const der::Element& v, std::wstring* out) {
    // Text is appended to what out already holds. Where the result is false nothing has been
    // appended, so the caller can switch to the hexadecimal form.
    const der::Span& s = v.content;
    switch (v.tag) {
        case der::kUtf8String:
            *out +=
                quill_cert::Utf8ToWide(std::string(reinterpret_cast<const char*>(s.data), s.size));
            return true;
        case der::kPrintableString:
        case der::kIa5String:
        case 0x12:  // NumericString
        case 0x1A:  // VisibleString
        case 0x15:  // VideotexString
        case 0x19:  // GraphicString
        case 0x1B:  // GeneralString
            AppendLatin1(s, out);
            return true;
        case der::kT61String:
            // Windows reads T61 text as UTF-8 where it is valid UTF-8, else byte for byte.
            if (ValidUtf8(s))
                *out += quill_cert::Utf8ToWide(
                    std::string(reinterpret_cast<const char*>(s.data), s.size));
            else
                AppendLatin1(s, out);
            return true;
        case der::kBmpString: {
            if (s.size % 2 != 0)
                return false;
            for (size_t i = 0; i < s.size; i += 2) {
                // Units are big-endian: bytes 00 E9 give 0xE9.
                uint32_t unit = (s.data[i] << 8) | s.data[i + 1];
                // A high surrogate is joined with the next unit only if both bytes of that unit
                // are present (i + 3 is the last of them) and it is a low surrogate; otherwise it
                // is passed on alone.
                if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < s.size) {
                    uint32_t low = (s.data[i + 2] << 8) | s.data[i + 3];
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
                        // result goes into a single WCHAR, which must therefore be 32 bits wide to
                        // hold it.
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        // Skips the low surrogate; the loop's own step skips the high one.
                        i += 2;
                    }
                }
                *out += static_cast<WCHAR>(unit);
            }
            return true;
        }
        case 0x1C: {  // UniversalString, UCS-4 big-endian
            if (s.size % 4 != 0)
                return false;
            // The first byte is widened to uint32_t before the shift, since a byte of 0x80 or more
            // shifted by 24 would not fit a signed int.
            for (size_t i = 0; i < s.size; i += 4)
                *out += static_cast<WCHAR>((static_cast<uint32_t>(s.data[i]) << 24) |
                                           (s.data[i + 1] << 16) | (s.data[i + 2] << 8) |
                                           s.data[i + 3]);
            return true;
        }
        default:
            return false;
    }
}

// Quotes are needed when a reader of the result could mistake part of the value for syntax or lose
// its outer blanks. The empty test must come first, as front() and back() are undefined on an
// empty string; an empty value is written as nothing, such as "CN=".
bool NeedsQuotes(const std::wstring& v) {
    if (v.empty())
        return false;
    auto space = [](WCHAR c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
    if (space(v.front()) || space(v.back()))
        return true;
    // Blanks inside a value don't count here, apart from a line feed: Acme Ltd stays bare, while
    // Acme, Ltd is quoted for its comma.
    return v.find_first_of(L",+=\"\n<>#;") != std::wstring::npos;
}

// The value is decoded into a string of its own so that the quoting decision looks at this value
// alone and not at the keys and separators already in out.
void AppendValue(const der::Element& value, DWORD strType, std::wstring* out) {
    std::wstring text;
    if (!ValueText(value, &text)) {
        // Not a character string: '#' and the hexadecimal of its whole encoding.
        static const wchar_t kHex[] = L"0123456789ABCDEF";
        *out += L'#';
        // The encoding includes tag and length, so an INTEGER of 5 comes out as #020105. This form
        // is never quoted, whereas a text containing '#' is, unless quoting is turned off.
        for (size_t i = 0; i < value.whole.size; ++i) {
            *out += kHex[value.whole.data[i] >> 4];
            *out += kHex[value.whole.data[i] & 0xF];
        }
        return;
    }
    if ((strType & CERT_NAME_STR_NO_QUOTING_FLAG) || !NeedsQuotes(text)) {
        *out += text;
        return;
    }
    *out += L'"';
    // A quote inside the value is doubled so it doesn't end the quoted text: a"b becomes "a""b".
    for (WCHAR c : text) {
        if (c == L'"')
            *out += L'"';
        *out += c;
    }
    *out += L'"';
}

// The whole rendering, or false for a blob that is not a Name.
bool Render(const CERT_NAME_BLOB* name, DWORD strType, std::wstring* out) {
    // Walks a SEQUENCE of SETs of SEQUENCEs, each of these an OID and a value. Text is appended as
    // it goes, so out may hold part of a name when the result is false; RenderOrEmpty discards it.
    der::Reader top(name->pbData, name->cbData);
    der::Element seq;
    // Bytes after the outer SEQUENCE make the blob invalid. An empty SEQUENCE is valid and renders
    // as empty text.
    if (!top.Expect(der::kSequence, &seq) || !top.empty())
        return false;
    // The RDNs are collected before any text is written because reversing needs them all. Only
    // their order changes; attributes within one RDN keep the encoded order.
    std::vector<der::Element> rdns;
    der::Reader r(seq.content);
    der::Element rdn;
    while (!r.empty()) {
        if (!r.Expect(der::kSet, &rdn))
            return false;
        rdns.push_back(rdn);
    }
    if (strType & CERT_NAME_STR_REVERSE_FLAG)
        std::reverse(rdns.begin(), rdns.end());
    // With both flags set, the semicolon wins over the line break.
    const wchar_t* rdnSep = (strType & CERT_NAME_STR_SEMICOLON_FLAG) ? L"; "
                            : (strType & CERT_NAME_STR_CRLF_FLAG)    ? L"\r\n"
                                                                     : L", ";
    const wchar_t* attrSep = (strType & CERT_NAME_STR_NO_PLUS_FLAG) ? L" " : L" + ";
    // The low byte selects the form and the bits above it are flags. A form other than the OID and
    // X.500 ones gets values without keys.
    DWORD form = strType & 0xFF;
    for (size_t i = 0; i < rdns.size(); ++i) {
        if (i != 0)
            *out += rdnSep;
        der::Reader attrs(rdns[i].content);
        bool first = true;
        while (!attrs.empty()) {
            der::Element attr, oid, value;
            if (!attrs.Expect(der::kSequence, &attr))
                return false;
            der::Reader a(attr.content);
            std::string oidText;
            // Exactly one OID and one value must fill the attribute; anything left over rejects
            // the whole name.
            if (!a.Expect(der::kOid, &oid) || !der::OidToText(oid.content, &oidText) ||
                !a.Next(&value) || !a.empty())
                return false;
            if (!first)
                *out += attrSep;
            first = false;
            if (form == CERT_OID_NAME_STR || form == CERT_X500_NAME_STR) {
                const wchar_t* key = form == CERT_X500_NAME_STR ? KeyOf(oidText) : nullptr;
                *out += key != nullptr ? std::wstring(key) : quill_cert::Utf8ToWide(oidText);
                *out += L'=';
            }
            AppendValue(value, strType, out);
        }
    }
    return true;
}

// The size-query protocol of CertNameToStr: characters including the terminator; a buffer too
// small gets as much as fits, terminated.
template <class Char>
DWORD Deliver(const std::basic_string<Char>& text, Char* psz, DWORD csz) {
    // Counts units of Char: bytes of UTF-8 for the A function, WCHARs for the W function.
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (psz == nullptr || csz == 0)
        return needed;
    // csz is at least 1 here, so csz - 1 can't wrap. With 10 characters and csz 4, three are
    // copied, the terminator follows and 4 is returned; with csz 100 the result is 11.
    DWORD n = std::min<DWORD>(csz - 1, static_cast<DWORD>(text.size()));
    memcpy(psz, text.data(), n * sizeof(Char));
    psz[n] = 0;
    return n + 1;
}

// A failure yields empty text, for which Deliver returns 1, just as for a name without RDNs. Only
// the last error tells the two apart, and it is left untouched on success.
std::wstring RenderOrEmpty(DWORD encoding, PCERT_NAME_BLOB name, DWORD strType) {
    std::wstring text;
    // The macro keeps just the certificate half of the encoding type, so X509_ASN_ENCODING
    // combined with PKCS_7_ASN_ENCODING is accepted. The pointer tests must precede Render, which
    // reads through name.
    if (GET_CERT_ENCODING_TYPE(encoding) != X509_ASN_ENCODING || name == nullptr ||
        (name->cbData != 0 && name->pbData == nullptr) || !Render(name, strType, &text)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        text.clear();
    }
    return text;
}

}  // namespace

extern "C" DWORD WINAPI CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName,
                                       DWORD dwStrType, LPWSTR psz, DWORD csz) {
    return Deliver(RenderOrEmpty(dwCertEncodingType, pName, dwStrType), psz, csz);
}

// Renders wide and converts afterwards, so quoting and separators match the W function. Sizes can
// differ: a lone é needs 3 here with its terminator, but 2 there.
extern "C" DWORD WINAPI CertNameToStrA(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName,
                                       DWORD dwStrType, LPSTR psz, DWORD csz) {
    std::wstring wide = RenderOrEmpty(dwCertEncodingType, pName, dwStrType);
    return Deliver(quill_cert::WideToUtf8(wide.c_str()), psz, csz);
}

// Names as text: CertNameToStrW/A for the simple, OID and X.500 forms. RDNs are rendered in
// encoded order (CERT_NAME_STR_REVERSE_FLAG turns it round), ", " between RDNs, " + " between
// the attributes of a multi-valued RDN, and values quoted as Windows quotes them.
//
// A store lists every subject, so the rendering goes straight into the caller's buffer in one
// pass over the DER, counting what does not fit: no text is built on the side, and the X.500
// keys are found by the OID's encoded bytes, not by its dotted text.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <wincrypt.h>

#include "der.h"
#include "entry_point.h"
#include "utf8.h"

using namespace quill::posix;

namespace {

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

struct EncodedKey {
    uint8_t size = 0;
    uint8_t oid[12] = {};  // content bytes of the OBJECT IDENTIFIER
    const wchar_t* key = nullptr;
};

// kKeys with their OIDs encoded, once.
const std::vector<EncodedKey>& EncodedKeys() {
    static const std::vector<EncodedKey>* keys = [] {
        auto* out = new std::vector<EncodedKey>();
        for (const NameKey& k : kKeys) {
            std::vector<uint8_t> content;
            EncodedKey e;
            if (!der::OidFromText(k.oid, &content) || content.size() > sizeof e.oid)
                continue;
            e.size = static_cast<uint8_t>(content.size());
            std::copy(content.begin(), content.end(), e.oid);
            e.key = k.key;
            out->push_back(e);
        }
        return out;
    }();
    return *keys;
}

const wchar_t* KeyOf(const der::Span& oid) {
    for (const EncodedKey& k : EncodedKeys())
        if (k.size == oid.size && std::equal(k.oid, k.oid + k.size, oid.data))
            return k.key;
    return nullptr;
}

// The caller's buffer: characters land while they fit (one place kept for the terminator), and
// all of them are counted.
class Output {
  public:
    Output(WCHAR* buffer, DWORD chars)
        : m_buffer(buffer), m_room(buffer != nullptr && chars > 0 ? chars - 1 : 0) {}

    void Put(WCHAR c) {
        if (m_count < m_room)
            m_buffer[m_count] = c;
        ++m_count;
    }
    void Put(const wchar_t* text) {
        for (; *text != 0; ++text)
            Put(*text);
    }
    size_t count() const { return m_count; }
    // Takes back what was put since count() was `at`.
    void Rewind(size_t at) { m_count = at; }

    // The size-query protocol: characters including the terminator; a buffer too small holds as
    // much as fits, terminated.
    DWORD Finish() const {
        if (m_buffer == nullptr)
            return static_cast<DWORD>(m_count + 1);
        size_t n = std::min(m_count, m_room);
        m_buffer[n] = 0;
        return static_cast<DWORD>(n + 1);
    }

  private:
    WCHAR* m_buffer;
    size_t m_room;
    size_t m_count = 0;
};

bool ValidUtf8(const der::Span& s) {
    return utf8::IsValid(std::string_view(reinterpret_cast<const char*>(s.data), s.size));
}

// UTF-8 text as the text conversions read it (utf8.h), each character handed to emit(WCHAR).
template <class Emit>
void DecodeUtf8(const der::Span& s, Emit&& emit) {
    utf8::DecodeAll(s.data, s.size, [&emit](char32_t c) { emit(static_cast<WCHAR>(c)); });
}

// Whether the value is a character string (else it is shown as '#' and hexadecimal).
bool IsText(const der::Element& v) {
    switch (v.tag) {
        case der::kUtf8String:
        case der::kPrintableString:
        case der::kIa5String:
        case 0x12:  // NumericString
        case 0x1A:  // VisibleString
        case 0x15:  // VideotexString
        case 0x19:  // GraphicString
        case 0x1B:  // GeneralString
        case der::kT61String:
            return true;
        case der::kBmpString:
            return v.content.size % 2 == 0;
        case 0x1C:  // UniversalString
            return v.content.size % 4 == 0;
        default:
            return false;
    }
}

// The characters of a value IsText accepts, each handed to emit(WCHAR).
template <class Emit>
void ForEachChar(const der::Element& v, Emit&& emit) {
    const der::Span& s = v.content;
    switch (v.tag) {
        case der::kUtf8String:
            DecodeUtf8(s, emit);
            return;
        case der::kT61String:
            // Windows reads T61 text as UTF-8 where it is valid UTF-8, else byte for byte.
            if (ValidUtf8(s)) {
                DecodeUtf8(s, emit);
                return;
            }
            break;
        case der::kBmpString:
            for (size_t i = 0; i < s.size; i += 2) {
                uint32_t unit = (s.data[i] << 8) | s.data[i + 1];
                if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < s.size) {
                    uint32_t low = (s.data[i + 2] << 8) | s.data[i + 3];
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        i += 2;
                    }
                }
                emit(static_cast<WCHAR>(unit));
            }
            return;
        case 0x1C:  // UCS-4 big-endian
            for (size_t i = 0; i < s.size; i += 4)
                emit(static_cast<WCHAR>((static_cast<uint32_t>(s.data[i]) << 24) |
                                        (s.data[i + 1] << 16) | (s.data[i + 2] << 8) |
                                        s.data[i + 3]));
            return;
        default:
            break;
    }
    for (size_t i = 0; i < s.size; ++i)
        emit(static_cast<WCHAR>(s.data[i]));
}

bool Space(WCHAR c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

bool Special(WCHAR c) {
    switch (c) {
        case L',':
        case L'+':
        case L'=':
        case L'"':
        case L'\n':
        case L'<':
        case L'>':
        case L'#':
        case L';':
            return true;
        default:
            return false;
    }
}

void EmitValue(const der::Element& value, DWORD strType, Output& out) {
    if (!IsText(value)) {
        // Not a character string: '#' and the hexadecimal of its whole encoding.
        static const wchar_t kHex[] = L"0123456789ABCDEF";
        out.Put(L'#');
        for (size_t i = 0; i < value.whole.size; ++i) {
            out.Put(kHex[value.whole.data[i] >> 4]);
            out.Put(kHex[value.whole.data[i] & 0xF]);
        }
        return;
    }
    // The value goes out as it is, which is what nearly every value needs; one that Windows
    // quotes (leading or trailing white space, or a special character) is taken back and
    // written again within quotes, its quotes doubled.
    const size_t start = out.count();
    bool quote = false;
    WCHAR last = 0;
    ForEachChar(value, [&](WCHAR c) {
        quote = quote || Special(c) || (out.count() == start && Space(c));
        last = c;
        out.Put(c);
    });
    if ((strType & CERT_NAME_STR_NO_QUOTING_FLAG) || !(quote || Space(last)))
        return;
    out.Rewind(start);
    out.Put(L'"');
    ForEachChar(value, [&out](WCHAR c) {
        if (c == L'"')
            out.Put(L'"');
        out.Put(c);
    });
    out.Put(L'"');
}

// One RDN's attributes; false when it is malformed.
bool EmitRdn(const der::Element& rdn, DWORD strType, Output& out) {
    const DWORD form = strType & 0xFF;
    const wchar_t* attrSep = (strType & CERT_NAME_STR_NO_PLUS_FLAG) ? L" " : L" + ";
    der::Reader attrs(rdn.content);
    bool first = true;
    std::string oidText;
    while (!attrs.empty()) {
        der::Element attr, oid, value;
        if (!attrs.Expect(der::kSequence, &attr))
            return false;
        der::Reader a(attr.content);
        if (!a.Expect(der::kOid, &oid) || !a.Next(&value) || !a.empty())
            return false;
        const wchar_t* key = KeyOf(oid.content);
        // The dotted text is needed for the OID form and for OIDs without a key; a known OID is
        // well formed, any other is checked here.
        const bool dotted = form == CERT_OID_NAME_STR || (key == nullptr);
        if (dotted && !der::OidToText(oid.content, &oidText))
            return false;
        if (!first)
            out.Put(attrSep);
        first = false;
        if (form == CERT_X500_NAME_STR && key != nullptr) {
            out.Put(key);
            out.Put(L'=');
        } else if (form == CERT_OID_NAME_STR || form == CERT_X500_NAME_STR) {
            for (char c : oidText)
                out.Put(static_cast<WCHAR>(static_cast<unsigned char>(c)));
            out.Put(L'=');
        }
        EmitValue(value, strType, out);
    }
    return true;
}

// The whole rendering, or false for a blob that is not a Name.
bool Render(const CERT_NAME_BLOB* name, DWORD strType, Output& out) {
    der::Reader top(name->pbData, name->cbData);
    der::Element seq;
    if (!top.Expect(der::kSequence, &seq) || !top.empty())
        return false;
    const wchar_t* rdnSep = (strType & CERT_NAME_STR_SEMICOLON_FLAG) ? L"; "
                            : (strType & CERT_NAME_STR_CRLF_FLAG)    ? L"\r\n"
                                                                     : L", ";
    der::Reader r(seq.content);
    der::Element rdn;
    if (strType & CERT_NAME_STR_REVERSE_FLAG) {
        std::vector<der::Element> rdns;
        while (!r.empty()) {
            if (!r.Expect(der::kSet, &rdn))
                return false;
            rdns.push_back(rdn);
        }
        for (size_t i = rdns.size(); i-- > 0;) {
            if (i + 1 != rdns.size())
                out.Put(rdnSep);
            if (!EmitRdn(rdns[i], strType, out))
                return false;
        }
        return true;
    }
    for (bool first = true; !r.empty(); first = false) {
        if (!r.Expect(der::kSet, &rdn))
            return false;
        if (!first)
            out.Put(rdnSep);
        if (!EmitRdn(rdn, strType, out))
            return false;
    }
    return true;
}

// Renders into buffer (chars characters, or nullptr to ask the size); a blob that is not a Name
// gives the empty text and CRYPT_E_ASN1_BADTAG.
DWORD RenderInto(DWORD encoding, PCERT_NAME_BLOB name, DWORD strType, WCHAR* buffer, DWORD chars) {
    Output out(buffer, chars);
    if (GET_CERT_ENCODING_TYPE(encoding) != X509_ASN_ENCODING || name == nullptr ||
        (name->cbData != 0 && name->pbData == nullptr) || !Render(name, strType, out)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        return Output(buffer, chars).Finish();
    }
    return out.Finish();
}

}  // namespace

extern "C" DWORD WINAPI CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName,
                                       DWORD dwStrType, LPWSTR psz, DWORD csz) {
    const Call call = Called(__func__, dwCertEncodingType, pName, dwStrType, psz, csz);
    return Guard(Channel::kText, call, 0, [&]() -> DWORD {
        return RenderInto(dwCertEncodingType, pName, dwStrType, csz != 0 ? psz : nullptr, csz);
    });
}

extern "C" DWORD WINAPI CertNameToStrA(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName,
                                       DWORD dwStrType, LPSTR psz, DWORD csz) {
    if (psz != nullptr && csz != 0)
        psz[0] = 0;  // terminated even when the firewall answers
    const Call call = Called(__func__, dwCertEncodingType, pName, dwStrType, psz, csz);
    return Guard(Channel::kText, call, 0, [&]() -> DWORD {
        // The wide text, then UTF-8 under the same protocol.
        std::wstring wide(RenderInto(dwCertEncodingType, pName, dwStrType, nullptr, 0), L'\0');
        RenderInto(dwCertEncodingType, pName, dwStrType, &wide[0], static_cast<DWORD>(wide.size()));
        std::string text = utf8::FromWide(wide.c_str());
        DWORD needed = static_cast<DWORD>(text.size() + 1);
        if (psz == nullptr || csz == 0)
            return needed;
        // Converted whole or not at all, as the conversion to the narrow text works: a text
        // that does not fit leaves the empty one.
        if (csz < needed) {
            psz[0] = 0;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 1;
        }
        memcpy(psz, text.data(), text.size());
        psz[text.size()] = 0;
        return needed;
    });
}

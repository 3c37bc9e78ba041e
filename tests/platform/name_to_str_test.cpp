// Names as text (CertNameToStrW/A): the X.500, OID and simple forms, RDN order, multi-valued
// RDNs, the X.500 keys, Windows' quoting, string types, and the size-query protocol.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "conformance.h"

namespace {

using Bytes = std::vector<BYTE>;

// Builds one DER element: tag, length, content. Lengths below 0x80 take a single byte; longer ones
// take 0x82 and two bytes, high byte first, so 300 bytes of content give 82 01 2C. Content must
// stay within 65535 bytes, since only the low 16 bits of the size are written.
Bytes Tlv(BYTE tag, const Bytes& content) {
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<BYTE>(n >> 8));
        out.push_back(static_cast<BYTE>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Joins the parts in the order given and adds no framing, so each part must already be a complete
// element.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Attribute type OIDs by their last arcs, pre-encoded.
const Bytes kCN = {0x06, 0x03, 0x55, 0x04, 0x03};
const Bytes kC = {0x06, 0x03, 0x55, 0x04, 0x06};
const Bytes kL = {0x06, 0x03, 0x55, 0x04, 0x07};
const Bytes kS = {0x06, 0x03, 0x55, 0x04, 0x08};
const Bytes kStreet = {0x06, 0x03, 0x55, 0x04, 0x09};
const Bytes kO = {0x06, 0x03, 0x55, 0x04, 0x0A};
const Bytes kOU = {0x06, 0x03, 0x55, 0x04, 0x0B};
const Bytes kT = {0x06, 0x03, 0x55, 0x04, 0x0C};
const Bytes kSN = {0x06, 0x03, 0x55, 0x04, 0x04};
const Bytes kG = {0x06, 0x03, 0x55, 0x04, 0x2A};
const Bytes kI = {0x06, 0x03, 0x55, 0x04, 0x2B};
const Bytes kE = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
const Bytes kDC = {0x06, 0x0A, 0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19};
// The first byte is 1*40+2 = 0x2A. The rendering is expected to have no key for this type and to
// fall back to the dotted number.
const Bytes kUnknown = {0x06, 0x03, 0x2A, 0x03, 0x04};  // 1.2.3.4

// The bytes go in unchecked and unconverted, so the caller must supply text already encoded as the
// tag demands. The malformed cases depend on this to place bad UTF-8 under a UTF8String tag.
Bytes Str(BYTE tag, const std::string& text) {
    return Tlv(tag, Bytes(text.begin(), text.end()));
}
Bytes Printable(const std::string& text) {
    return Str(0x13, text);
}
Bytes Utf8(const std::string& text) {
    return Str(0x0C, text);
}

// The type constants already carry their tag and length, so the pair only needs wrapping in a
// SEQUENCE.
Bytes Attr(const Bytes& oid, const Bytes& value) {
    return Tlv(0x30, Cat({oid, value}));
}
// A SET whose members keep the order given; DER's sorting of a SET OF is not applied, so callers
// list the attributes in the order they want encoded.
Bytes Rdn(std::initializer_list<Bytes> attrs) {
    return Tlv(0x31, Cat(attrs));
}
Bytes Name(std::initializer_list<Bytes> rdns) {
    return Tlv(0x30, Cat(rdns));
}

// Asks for the size first, then converts into exactly that many characters and checks that both
// calls agree. The text is read up to its first terminator, so the second call must have written
// one.
std::wstring ToStr(const Bytes& name, DWORD type) {
    CERT_NAME_BLOB blob = {static_cast<DWORD>(name.size()), const_cast<BYTE*>(name.data())};
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &blob, type, nullptr, 0);
    // The spare element and the '?' fill keep the buffer non-empty and make characters that were
    // not written recognisable.
    std::vector<WCHAR> buf(n + 1, L'?');
    DWORD written = CertNameToStrW(X509_ASN_ENCODING, &blob, type, buf.data(), n);
    EXPECT_EQ(written, n);
    return std::wstring(buf.data());
}

struct Case {
    const char* what;
    Bytes name;
    const wchar_t* x500;
    bool wineDiffers = false;  // Windows' documented rendering, which Wine 8 does not give
};

// Each row is rendered with the plain X.500 form and no flags. A value is expected in quotes when
// it holds a separator or other special character, or starts or ends with a space; quotes inside
// it are doubled, so say "hi" becomes "say ""hi""". A space between words needs none.
TEST(NameToStr, X500Rendering) {
    const Case cases[] = {
        {"one RDN", Name({Rdn({Attr(kCN, Printable("Alice"))})}), L"CN=Alice"},
        {"encoded order",
         Name({Rdn({Attr(kC, Printable("CN"))}), Rdn({Attr(kO, Printable("Quill Bank"))}),
               Rdn({Attr(kCN, Printable("Alice"))})}),
         L"C=CN, O=Quill Bank, CN=Alice"},
        {"multi-valued RDN",
         Name({Rdn({Attr(kCN, Printable("Alice")), Attr(kOU, Printable("Retail"))})}),
         L"CN=Alice + OU=Retail"},
        {"X.500 keys",
         Name({Rdn({Attr(kL, Printable("Town"))}), Rdn({Attr(kS, Printable("State"))}),
               Rdn({Attr(kStreet, Printable("Main"))}), Rdn({Attr(kT, Printable("Dr"))}),
               Rdn({Attr(kSN, Printable("Smith"))}), Rdn({Attr(kG, Printable("Ann"))}),
               Rdn({Attr(kI, Printable("AS"))}), Rdn({Attr(kE, Str(0x16, "a@b.cn"))}),
               Rdn({Attr(kDC, Str(0x16, "example"))})}),
         L"L=Town, S=State, STREET=Main, T=Dr, SN=Smith, G=Ann, I=AS, E=a@b.cn, DC=example"},
        {"unknown attribute by its OID", Name({Rdn({Attr(kUnknown, Utf8("x"))})}), L"1.2.3.4=x"},
        {"comma quoted", Name({Rdn({Attr(kCN, Utf8("Smith, John"))})}), L"CN=\"Smith, John\""},
        {"plus quoted", Name({Rdn({Attr(kCN, Utf8("a+b"))})}), L"CN=\"a+b\""},
        {"equals quoted", Name({Rdn({Attr(kCN, Utf8("a=b"))})}), L"CN=\"a=b\""},
        {"quote doubled", Name({Rdn({Attr(kCN, Utf8("say \"hi\""))})}), L"CN=\"say \"\"hi\"\"\""},
        {"leading space quoted", Name({Rdn({Attr(kCN, Utf8(" lead"))})}), L"CN=\" lead\""},
        {"trailing space quoted", Name({Rdn({Attr(kCN, Utf8("trail "))})}), L"CN=\"trail \"", true},
        {"inner space plain", Name({Rdn({Attr(kCN, Utf8("two words"))})}), L"CN=two words"},
        {"semicolon quoted", Name({Rdn({Attr(kCN, Utf8("a;b"))})}), L"CN=\"a;b\""},
        {"angle brackets quoted", Name({Rdn({Attr(kCN, Utf8("<a>"))})}), L"CN=\"<a>\""},
        {"hash quoted", Name({Rdn({Attr(kCN, Utf8("#1"))})}), L"CN=\"#1\""},
        {"line feed quoted", Name({Rdn({Attr(kCN, Utf8("a\nb"))})}), L"CN=\"a\nb\""},
        {"UTF8String", Name({Rdn({Attr(kO, Utf8("\xE4\xB8\xAD\xE5\x9B\xBD"))})}),
         L"O=\x4E2D\x56FD"},
        {"BMPString", Name({Rdn({Attr(kCN, Tlv(0x1E, {0x00, 'Z', 0x00, 'o', 0x00, 0xEB}))})}),
         L"CN=Zo\x00EB"},
    };
    for (const Case& c : cases) {
        // Only the marked row is passed over; the others still run under Wine.
        if (c.wineDiffers && conformance::UnderWine()) {
            printf("skipped under Wine, which renders it differently: %s\n", c.what);
            continue;
        }
        EXPECT_EQ(ToStr(c.name, CERT_X500_NAME_STR), c.x500) << c.what;
    }
}

TEST(NameToStr, OidAndSimpleForms) {
    Bytes name = Name({Rdn({Attr(kC, Printable("CN"))}), Rdn({Attr(kCN, Utf8("Smith, J"))})});
    EXPECT_EQ(ToStr(name, CERT_OID_NAME_STR), L"2.5.4.6=CN, 2.5.4.3=\"Smith, J\"");
    // The simple form drops the keys but keeps the separators and the quoting.
    EXPECT_EQ(ToStr(name, CERT_SIMPLE_NAME_STR), L"CN, \"Smith, J\"");
    EXPECT_EQ(ToStr(name, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG),
              L"CN=\"Smith, J\", C=CN");
    if (!conformance::UnderWine()) {  // Wine 8 quotes in spite of the flag
        EXPECT_EQ(ToStr(name, CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG),
                  L"C=CN, CN=Smith, J");
    }
    EXPECT_EQ(ToStr(name, CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG),
              L"C=CN; CN=\"Smith, J\"");
}

// CN=Alice is 8 characters, so the full size is 9 with the terminator.
TEST(NameToStr, SizeQueryProtocol) {
    Bytes name = Name({Rdn({Attr(kCN, Printable("Alice"))})});
    CERT_NAME_BLOB blob = {static_cast<DWORD>(name.size()), name.data()};
    // Characters, terminator included.
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0), 9u);
    WCHAR small[4] = {L'?', L'?', L'?', L'?'};
    // Room for 4 holds three characters and the terminator. The wide call returns what it wrote,
    // 4, and not the 9 it would need.
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, small, 4);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::wstring(small), L"CN=");  // cut, and terminated
    char narrow[16];
    EXPECT_EQ(CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, narrow, sizeof narrow),
              9u);
    EXPECT_STREQ(narrow, "CN=Alice");
    // Exactly 9 is enough; the loop below starts one short of that.
    EXPECT_EQ(CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, narrow, 9), 9u);
    // The narrow text is converted whole or not at all: a buffer too small, by one character or
    // more, holds the empty text, and the answer counts its terminator.
    for (DWORD csz : {8u, 4u, 1u}) {
        // Refilled on each pass, since earlier calls leave text or a terminator that could pass
        // for this call's result.
        std::memset(narrow, '?', sizeof narrow);
        // Cleared so that an error left by the previous pass cannot satisfy the check below.
        SetLastError(0);
        EXPECT_EQ(CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, narrow, csz), 1u)
            << csz;
        EXPECT_STREQ(narrow, "") << csz;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << csz;
    }
}

TEST(NameToStr, EveryTooSmallBufferHoldsThePrefix) {
    SKIP_ON_WINE("Wine 8 corrupts its heap when a quoted value is cut");
    // Quoted values and their doubled quotes cut at every place, plain ones around them.
    Bytes name = Name({Rdn({Attr(kO, Utf8("Quill Bank"))}), Rdn({Attr(kCN, Utf8("say \"hi\", J"))}),
                       Rdn({Attr(kOU, Utf8(" lead"))})});
    const std::wstring full = ToStr(name, CERT_X500_NAME_STR);
    // An assertion that stops the test, because the loop takes every expected prefix from this
    // text.
    ASSERT_EQ(full, L"O=Quill Bank, CN=\"say \"\"hi\"\", J\", OU=\" lead\"");
    CERT_NAME_BLOB blob = {static_cast<DWORD>(name.size()), name.data()};
    // Runs from room for the terminator alone up to the whole text. At size 24 the 23 characters
    // kept end between the two halves of a doubled quote, and the cut is expected right there.
    for (DWORD size = 1; size <= full.size() + 1; ++size) {
        // One element beyond the size passed to the call serves as a guard and must still be '?'
        // afterwards.
        std::vector<WCHAR> buf(size + 1, L'?');
        DWORD n = CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, buf.data(), size);
        EXPECT_EQ(n, size) << "buffer of " << size;
        EXPECT_EQ(std::wstring(buf.data()), full.substr(0, size - 1)) << "buffer of " << size;
        EXPECT_EQ(buf[size], L'?') << "written past a buffer of " << size;
    }
}

// T61 text is read as UTF-8 where it is valid, so C3 AB gives U+00EB; a lone EB is not, and
// becomes the character of the same code. Values with no text reading appear as # and the
// hexadecimal of the whole element, tag and length included: 1E 03 00 41 00 gives #1E03004100.
TEST(NameToStr, StringTypesAndOtherValues) {
    SKIP_ON_WINE("Wine 8 reads T61 text byte for byte, and these are this layer's readings");
    const Case cases[] = {
        {"T61String that is UTF-8", Name({Rdn({Attr(kCN, Str(0x14, "Zo\xC3\xAB"))})}),
         L"CN=Zo\x00EB"},
        {"T61String that is not UTF-8", Name({Rdn({Attr(kCN, Str(0x14, "Zo\xEB"))})}),
         L"CN=Zo\x00EB"},
        {"BMPString surrogate pair",
         Name({Rdn({Attr(kCN, Tlv(0x1E, {0xD8, 0x3D, 0xDE, 0x00, 0x00, 'x'}))})}),
         L"CN=\U0001F600x"},
        {"UniversalString", Name({Rdn({Attr(kCN, Tlv(0x1C, {0x00, 0x00, 0x4E, 0x2D}))})}),
         L"CN=\x4E2D"},
        {"BMPString of odd length as hexadecimal",
         Name({Rdn({Attr(kCN, Tlv(0x1E, {0x00, 'A', 0x00}))})}), L"CN=#1E03004100"},
        {"OCTET STRING as hexadecimal", Name({Rdn({Attr(kCN, Tlv(0x04, {0xAB, 0x01}))})}),
         L"CN=#0402AB01"},
        {"malformed UTF-8 replaced",
         Name({Rdn({Attr(kCN, Utf8("a\xFF"
                                   "b"))})}),
         L"CN=a\xFFFD"
         L"b"},
        {"quoting seen after decoding",
         Name({Rdn({Attr(kCN, Tlv(0x1E, {0x00, 'a', 0x00, ',', 0x00, 'b'}))})}), L"CN=\"a,b\""},
        {"trailing tab quoted", Name({Rdn({Attr(kCN, Utf8("a\t"))})}), L"CN=\"a\t\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToStr(c.name, CERT_X500_NAME_STR), c.x500) << c.what;
    // The second RDN has two attributes, so the flags show whether they act between RDNs or within
    // one. CRLF replaces only the comma separator, NO_PLUS only the plus, and REVERSE turns the
    // RDNs round while A stays before B.
    Bytes two = Name({Rdn({Attr(kC, Printable("CN"))}),
                      Rdn({Attr(kCN, Printable("A")), Attr(kOU, Printable("B"))})});
    EXPECT_EQ(ToStr(two, CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG), L"C=CN\r\nCN=A + OU=B");
    EXPECT_EQ(ToStr(two, CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG), L"C=CN, CN=A OU=B");
    EXPECT_EQ(ToStr(two, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG), L"CN=A + OU=B, C=CN");
    EXPECT_EQ(ToStr(two, CERT_OID_NAME_STR), L"2.5.4.6=CN, 2.5.4.3=A + 2.5.4.11=B");
}

// UTF8String values read as MultiByteToWideChar reads the same bytes: an overlong form such as
// C0 AF is no '/', and a surrogate's bytes are no character.
TEST(NameToStr, Utf8ValuesReadAsTheTextConversionsDo) {
    // In order: an overlong two-byte form, a surrogate, an overlong three-byte form, a code above
    // U+10FFFF, and valid text. The literals are split because a hex escape would otherwise take
    // the following B as another digit.
    const std::string values[] = {
        "A\xC0\xAF"
        "B",
        "A\xED\xA0\x80"
        "B",
        "A\xE0\x80\xAF"
        "B",
        "A\xF4\x90\x80\x80"
        "B",
        "Zo\xC3\xAB\xE4\xB8\xAD"};
    for (const std::string& value : values) {
        WCHAR converted[32] = {};
        // The length is passed explicitly, so no terminator is converted or counted in n. With
        // flags 0, malformed bytes are replaced and do not make the call fail.
        int n = MultiByteToWideChar(CP_UTF8, 0, value.data(), static_cast<int>(value.size()),
                                    converted, 32);
        ASSERT_GT(n, 0);
        const std::wstring expected = L"CN=" + std::wstring(converted, converted + n);
        EXPECT_EQ(ToStr(Name({Rdn({Attr(kCN, Utf8(value))})}), CERT_X500_NAME_STR), expected);
    }
    // The loop only compares two conversions with each other; this fixes the actual result, one
    // U+FFFD for each of the two bad bytes.
    EXPECT_EQ(ToStr(Name({Rdn({Attr(kCN, Utf8("A\xC0\xAF"
                                              "B"))})}),
                    CERT_X500_NAME_STR),
              L"CN=A\xFFFD\xFFFD"
              L"B");
}

TEST(NameToStr, EmptyNameGivesOne) {
    // A SEQUENCE with no RDNs is a valid name. Its text is empty, so the count is the terminator
    // alone.
    Bytes name = {0x30, 0x00};
    CERT_NAME_BLOB blob = {static_cast<DWORD>(name.size()), name.data()};
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0), 1u);
    WCHAR out[4] = {L'?', L'?', L'?', L'?'};
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, out, 4), 1u);
    EXPECT_EQ(out[0], L'\0');
}

TEST(NameToStr, MalformedNamesGiveTheEmptyText) {
    SKIP_ON_WINE("Wine 8 renders what it could decode of a malformed name");
    Bytes good = Name({Rdn({Attr(kCN, Printable("Alice"))})});
    // The whole encoding is 18 bytes, so cuts of 1 to 17 are tried. From 2 on, the outer length
    // still promises 16 bytes of content that the blob no longer holds. The expected answer
    // matches that of an empty name, 1, so the return value does not tell the two apart.
    for (size_t cut = 1; cut < good.size(); ++cut) {
        CERT_NAME_BLOB blob = {static_cast<DWORD>(cut), good.data()};
        WCHAR out[32];
        EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, out, 32), 1u)
            << "cut at " << cut;
        EXPECT_EQ(out[0], L'\0');
    }
}

}  // namespace

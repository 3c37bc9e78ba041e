// The CRYPT32 encoders: CryptEncodeObject for the structures certificate requests are made of,
// CertStrToNameW's reading of name texts (order, separators, quoting, string types, the error
// position), and CryptBinaryToStringA's base64 lines. Wine 8 has no encoder for
// X509_CERT_REQUEST_TO_BE_SIGNED, checks no characters against their string types, writes no
// NULL parameters for a signature algorithm, and reads names more loosely than Windows documents
// (no reversal, no lower-case keys, no OID keys, '+' as an RDN separator); those cases run on our
// layer only.
#include <algorithm>
#include <string>
#include <vector>

#include "conformance.h"

namespace {

using Bytes = std::vector<BYTE>;

// Writes two digits a byte, the high half first: 0x1E gives "1E". The digits must stay upper-case,
// because the expected encodings are compared as text.
std::string Hex(const Bytes& b) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    // BYTE is unsigned, so both halves lie in 0 to 15 and index the digit table without a sign
    // problem.
    for (BYTE c : b) {
        s.push_back(kDigits[c >> 4]);
        s.push_back(kDigits[c & 15]);
    }
    return s;
}

// Reads digit pairs, so "1E00" gives the bytes 1E and 00. A single digit left at the end is
// dropped, and a pair that does not begin with a hex digit makes std::stoi throw.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty text.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The encoding by the two-call protocol, or "fails:CODE".
std::string Encode(LPCSTR type, const void* info) {
    // The null buffer asks for the size only; the second call gets a buffer of that size. Failures
    // come back as text, so a failed encoding shows up in the comparison with its error code.
    DWORD size = 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING, type, info, nullptr, &size))
        return "fails:" + std::to_string(GetLastError());
    Bytes out(size);
    if (!CryptEncodeObject(X509_ASN_ENCODING, type, info, out.data(), &size))
        return "second call fails:" + std::to_string(GetLastError());
    // The filling call stores the length it really wrote, which CryptoAPI allows to be less than
    // the size it asked for.
    out.resize(size);
    return Hex(out);
}

// DER integers are two's complement in the fewest bytes. 127 fits in 7F, but 128 needs a leading
// zero (0080) or it would read as negative; -128 fits in 80, and -129 needs FF7F.
TEST(EncodeObject, Integers) {
    const struct {
        int value;
        const char* der;
    } rows[] = {{0, "020100"},
                {1, "020101"},
                {2, "020102"},
                {127, "02017F"},
                {128, "02020080"},
                {256, "02020100"},
                {0x7FFFFFFF, "02047FFFFFFF"},
                {-1, "0201FF"},
                {-128, "020180"},
                {-129, "0202FF7F"}};
    for (const auto& row : rows) {
        if (row.value < 0 && conformance::UnderWine())
            continue;  // Wine 8 faults on negative numbers
        // The encoder reads the int through a pointer, so the row's own field is passed by
        // address.
        EXPECT_EQ(Encode(X509_INTEGER, &row.value), row.der) << row.value;
    }
}

TEST(EncodeObject, StringsBitsAndOctets) {
    char os[] = "10.0.19045.2";
    // The count leaves out the terminator: 12 characters give the length byte 0C.
    CERT_NAME_VALUE ia5 = {CERT_RDN_IA5_STRING, {12, reinterpret_cast<BYTE*>(os)}};
    EXPECT_EQ(Encode(X509_ANY_STRING, &ia5), "160C31302E302E31393034352E32");

    WCHAR csp[] = L"Ab\x4E2D";
    // The count is in bytes, not characters. The encoding holds each character high byte first,
    // whatever the machine's order: 0041, 0062 and 4E2D make six content bytes.
    CERT_NAME_VALUE bmp = {CERT_RDN_BMP_STRING, {3 * sizeof(WCHAR), reinterpret_cast<BYTE*>(csp)}};
    EXPECT_EQ(Encode(X509_UNICODE_NAME_VALUE, &bmp), "1E06004100624E2D");
    WCHAR empty[] = L"";
    CERT_NAME_VALUE emptyBmp = {CERT_RDN_BMP_STRING, {0, reinterpret_cast<BYTE*>(empty)}};
    EXPECT_EQ(Encode(X509_UNICODE_NAME_VALUE, &emptyBmp), "1E00");

    // A character an IA5String cannot hold: the error, and its index where the size would be.
    if (!conformance::UnderWine()) {
        // The count of 0 makes the encoder read up to the terminator. The bad character follows
        // "a" and "b", so index 2 is expected.
        WCHAR wide[] = L"ab\x00E9";
        CERT_NAME_VALUE badIa5 = {CERT_RDN_IA5_STRING, {0, reinterpret_cast<BYTE*>(wide)}};
        // Starts at a value that is not the expected index, so a call that leaves it alone fails
        // the check.
        DWORD size = 99;
        EXPECT_FALSE(
            CryptEncodeObject(X509_ASN_ENCODING, X509_UNICODE_NAME_VALUE, &badIa5, nullptr, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING));
        EXPECT_EQ(size, 2u);
    }

    // A bit string without bits still has one content byte, the number of unused bits, hence
    // 030100 and not 0300.
    CRYPT_BIT_BLOB none = {0, nullptr, 0};
    EXPECT_EQ(Encode(X509_BITS, &none), "030100");
    BYTE usage = 0x80;
    // The number of unused bits is written as the caller gives it: 0 here, although only the top
    // bit of 80 is set. The key usage OID selects the same encoding.
    CRYPT_BIT_BLOB bits = {1, &usage, 0};
    EXPECT_EQ(Encode(X509_BITS, &bits), "03020080");
    EXPECT_EQ(Encode(szOID_KEY_USAGE, &bits), "03020080");
    BYTE digest[] = {1, 2, 3};
    CRYPT_DATA_BLOB ski = {3, digest};
    EXPECT_EQ(Encode(szOID_SUBJECT_KEY_IDENTIFIER, &ski), "0403010203");
}

TEST(EncodeObject, SequencesAndExtensions) {
    Bytes a = FromHex("020101"), b = FromHex("1E00"), c = FromHex("030100");
    // The parts are finished encodings and are joined unchanged behind one header: 3 + 2 + 3 bytes
    // give the length 08.
    CRYPT_DER_BLOB parts[] = {{3, a.data()}, {2, b.data()}, {3, c.data()}};
    CRYPT_SEQUENCE_OF_ANY seq = {3, parts};
    EXPECT_EQ(Encode(X509_SEQUENCE_OF_ANY, &seq), "30080201011E00030100");

    Bytes ski = FromHex("0403010203"), ku = FromHex("03020080");
    // Arrays instead of literals, because pszObjId points to non-const characters.
    char skiOid[] = szOID_SUBJECT_KEY_IDENTIFIER, kuOid[] = szOID_KEY_USAGE;
    // FALSE is the default of the critical field, so DER leaves it out; TRUE is written as 0101FF.
    // That is why the two entries have 12 and 14 content bytes, and 14 + 16 with their headers
    // make the outer 1E.
    CERT_EXTENSION list[] = {{skiOid, FALSE, {5, ski.data()}}, {kuOid, TRUE, {4, ku.data()}}};
    CERT_EXTENSIONS exts = {2, list};
    EXPECT_EQ(Encode(X509_EXTENSIONS, &exts),
              "301E"
              "300C0603551D0E04050403010203"
              "300E0603551D0F0101FF040403020080");
}

// The signed form keeps CryptoAPI's byte order of signatures: the bit string comes out reversed.
TEST(EncodeObject, SignedContentWritesTheSignatureReversed) {
    // Stands for an already encoded body and is copied in as it is, without another header.
    Bytes tbs = FromHex("3000");
    BYTE signature[] = {0x01, 0x02, 0x03};
    char md5Rsa[] = szOID_RSA_MD5RSA;
    CERT_SIGNED_CONTENT_INFO info = {};
    info.ToBeSigned = {2, tbs.data()};
    info.SignatureAlgorithm.pszObjId = md5Rsa;
    // Three bytes, no unused bits. The outer length is 2 + 15 + 6 = 23 (17 hex) with the NULL
    // parameters, and 21 (15 hex) without the two bytes 0500.
    info.Signature = {3, signature, 0};
    // RSA signature algorithms carry NULL parameters (RFC 3279); Wine 8 leaves them out.
    EXPECT_EQ(Encode(X509_CERT, &info), conformance::UnderWine() ? "3015"
                                                                   "3000"
                                                                   "300B06092A864886F70D010104"
                                                                   "030400030201"
                                                                 : "3017"
                                                                   "3000"
                                                                   "300D06092A864886F70D0101040500"
                                                                   "030400030201");
}

// Parameters left empty are written as NULL, whatever the algorithm; given ones as they are.
TEST(EncodeObject, PublicKeyInfoWritesNullForEmptyParameters) {
    BYTE key[] = {0x01, 0x02};
    // A complete encoding with its tag and length, since the parameters blob is inserted without
    // being looked at or wrapped.
    BYTE curve[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
    const struct {
        const char* oid;
        // An empty initialiser leaves a count of 0 and a null pointer, which is the case that
        // comes out as 0500.
        CRYPT_OBJID_BLOB params;
        const char* der;
    } rows[] = {
        {szOID_RSA_RSA, {}, "3014300D06092A864886F70D01010105000303000102"},
        {"1.2.840.113549.1.1.10", {}, "3014300D06092A864886F70D01010A05000303000102"},
        {"1.2.840.10040.4.1", {}, "3012300B06072A8648CE38040105000303000102"},
        {"1.2.3.4", {}, "300E300706032A030405000303000102"},
        {"1.2.840.10045.2.1",
         {sizeof curve, curve},
         "301A301306072A8648CE3D020106082A811CCF5501822D0303000102"},
    };
    // With parameters given, no NULL is added: the last row holds 9 bytes of OID and 10 of curve,
    // 19 in all, hence 3013.
    for (const auto& row : rows) {
        CERT_PUBLIC_KEY_INFO info = {};
        info.Algorithm.pszObjId = const_cast<char*>(row.oid);
        info.Algorithm.Parameters = row.params;
        info.PublicKey = {sizeof key, key, 0};
        EXPECT_EQ(Encode(X509_PUBLIC_KEY_INFO, &info), row.der) << row.oid;
    }
}

TEST(EncodeObject, RequestToBeSigned) {
    SKIP_ON_WINE("Wine 8 has no encoder for X509_CERT_REQUEST_TO_BE_SIGNED");
    // The subject is an empty name, the key an RSA public key of modulus 1 and exponent 3, the
    // attribute value an empty IA5String. Each is already DER, so only the request around them is
    // under test.
    Bytes name = FromHex("3000"), key = FromHex("3006020101020103"), attrValue = FromHex("1600");
    char rsa[] = szOID_RSA_RSA, osVersion[] = szOID_OS_VERSION,
         csp[] = szOID_ENROLLMENT_CSP_PROVIDER;
    BYTE null[] = {0x05, 0x00};
    // The zeroed structure leaves dwVersion at 0, which is written as 020100.
    CERT_REQUEST_INFO req = {};
    req.Subject = {2, name.data()};
    req.SubjectPublicKeyInfo.Algorithm = {rsa, {2, null}};
    req.SubjectPublicKeyInfo.PublicKey = {8, key.data(), 0};
    CRYPT_ATTR_BLOB value = {2, attrValue.data()};
    // Given out of DER order: the attribute set comes out sorted.
    CRYPT_ATTRIBUTE attrs[] = {{osVersion, 1, &value}, {csp, 1, &value}};
    // Both encoded attributes are alike up to the last byte of their OID, 02 for csp and 03 for
    // osVersion, so csp comes first although it was given second.
    req.cAttribute = 2;
    req.rgAttribute = attrs;
    EXPECT_EQ(Encode(X509_CERT_REQUEST_TO_BE_SIGNED, &req),
              "3047"
              "020100"
              "3000"
              "301A300D06092A864886F70D0101010500030900"
              "3006020101020103"
              "A024"
              "3010060A2B0601040182370D0202"
              "31021600"
              "3010060A2B0601040182370D0203"
              "31021600");
    // Without attributes the field stays as the empty A000 instead of vanishing, so the length
    // falls from 47 to 23 hex: 36 bytes less.
    req.cAttribute = 0;
    EXPECT_EQ(Encode(X509_CERT_REQUEST_TO_BE_SIGNED, &req),
              "3023"
              "020100"
              "3000"
              "301A300D06092A864886F70D0101010500030900"
              "3006020101020103"
              "A000");
}

TEST(EncodeObject, RefusedCalls) {
    int one = 1;
    DWORD size = 0;
    // An object identifier that no encoder is registered for is answered like a missing file, not
    // as a bad argument.
    EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, "1.2.3.4.5", &one, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    BYTE small[2];
    // The encoding 020101 needs three bytes. With two offered, the call fails and replaces the
    // size with the one needed.
    size = sizeof small;
    EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, X509_INTEGER, &one, small, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 3u);

    BYTE* allocated = nullptr;
    size = 0;
    // With the allocation flag the buffer argument is the address of a pointer, which the call
    // fills with a block of its own; that block is released with LocalFree.
    ASSERT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, X509_INTEGER, &one, CRYPT_ENCODE_ALLOC_FLAG,
                                    nullptr, &allocated, &size));
    EXPECT_EQ(Hex(Bytes(allocated, allocated + size)), "020101");
    LocalFree(allocated);
}

// ---- CertStrToNameW -----------------------------------------------------------------------------

Bytes Tlv(BYTE tag, const Bytes& content) {
    // Writes the short length form only, so the content must stay below 128 bytes: a length of 128
    // or more would be read as the start of a long form. Text(0x13, "CN") gives 1302434E.
    Bytes out{tag, static_cast<BYTE>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// Joins encodings without a header of their own; Tlv puts one around the result.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Copies the bytes of s as they are. For a BMPString (tag 1E) the caller writes the high and low
// bytes out and gives std::string the length, because a zero byte would otherwise end the literal.
Bytes Text(BYTE tag, const std::string& s) {
    return Tlv(tag, Bytes(s.begin(), s.end()));
}
const Bytes kCN = FromHex("0603550403"), kO = FromHex("060355040A"), kC = FromHex("0603550406");
const Bytes kE = FromHex("06092A864886F70D010901");
// One attribute, a SEQUENCE of type and value. Both arguments must already be complete encodings.
Bytes Atv(const Bytes& oid, const Bytes& value) {
    return Tlv(0x30, Cat({oid, value}));
}
// A SET of attributes, which is not sorted here: the caller must give them in DER order. O=Bank
// goes before CN=Alice because its length byte is 0B against 0C.
Bytes Rdn(std::initializer_list<Bytes> atvs) {
    return Tlv(0x31, Cat(atvs));
}
// With no parts it gives 3000, the encoding of the empty name.
Bytes Name(std::initializer_list<Bytes> rdns) {
    return Tlv(0x30, Cat(rdns));
}
// PrintableString, the type CertStrToNameW picks for the plain values in the tables below.
Bytes P(const std::string& s) {
    return Text(0x13, s);
}

// ---- CryptDecodeObjectEx ------------------------------------------------------------------------

// The structure of an encoding, decoded by the size protocol, encoded again: the bytes given, or
// "fails:CODE" at the step that failed.
std::string RoundTrip(LPCSTR type, const std::string& hex) {
    const Bytes der = FromHex(hex);
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, der.data(), static_cast<DWORD>(der.size()), 0,
                             nullptr, nullptr, &size))
        return "decode fails:" + std::to_string(GetLastError());
    // One byte more than asked: the structure must not reach past the size it answered.
    std::vector<max_align_t> block(size / sizeof(max_align_t) + 2);
    BYTE* info = reinterpret_cast<BYTE*>(block.data());
    // The guard byte sits directly behind the size answered by the first call.
    info[size] = 0xA5;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, der.data(), static_cast<DWORD>(der.size()), 0,
                             nullptr, info, &size))
        return "second decode fails:" + std::to_string(GetLastError());
    // The second call may have changed size, so the guard is found only if both calls answer the
    // same size. It is checked before encoding, so an overrun is reported as such and not as a
    // wrong encoding.
    if (info[size] != 0xA5)
        return "wrote past the size";
    return Encode(type, info);
}

TEST(DecodeObject, EveryTypeEncodedRoundTrips) {
    // The second RDN has two attributes already in DER order, because a sorting encoder would
    // otherwise not give the same bytes back.
    const Bytes name =
        Name({Rdn({Atv(kC, P("CN"))}), Rdn({Atv(kO, Text(0x0C, "Bank")), Atv(kCN, P("Alice"))})});
    const Bytes simple = Name({Rdn({Atv(kC, P("CN"))}), Rdn({Atv(kCN, P("Alice"))})});
    // The input is also the expected output, so each row must be in the exact form the encoder
    // writes. That is why 03020080 stands under X509_BITS, which keeps a count of 0 unused bits,
    // and 03020780 under X509_KEY_USAGE.
    const struct {
        LPCSTR type;
        std::string der;
        bool wine;  // Wine 8 encodes it so too
    } rows[] = {
        {X509_INTEGER, "020180", true},
        {X509_INTEGER, "02047FFFFFFF", true},
        {X509_MULTI_BYTE_INTEGER, "0203008001", true},
        {X509_MULTI_BYTE_INTEGER, "0201FF", false},  // Wine 8 faults on negative numbers
        {X509_MULTI_BYTE_UINT, "0203008001", true},
        {X509_BITS, "03020080", true},
        {X509_BITS, "030100", true},
        {X509_KEY_USAGE, "03020780", false},
        {X509_OCTET_STRING, "0403010203", true},
        {szOID_SUBJECT_KEY_IDENTIFIER, "0403010203", true},
        {X509_NAME_VALUE, "160C31302E302E31393034352E32", true},
        {X509_NAME_VALUE, "1E06004100624E2D", true},
        {X509_UNICODE_NAME_VALUE, "1E06004100624E2D", true},
        {X509_UNICODE_NAME_VALUE, "0C03616263", false},  // Wine 8 adds a zero to UTF-8
        // Wine 8 neither sorts an RDN's attributes nor leaves UTF-8 values as they were.
        {X509_NAME, Hex(name), false},
        {X509_UNICODE_NAME, Hex(name), false},
        {X509_UNICODE_NAME, Hex(simple), true},
        {X509_NAME, "3000", true},
        {X509_PUBLIC_KEY_INFO, "3014300D06092A864886F70D01010105000303000102", true},
        {X509_PUBLIC_KEY_INFO, "301A301306072A8648CE3D020106082A811CCF5501822D0303000102", true},
        {X509_SEQUENCE_OF_ANY, "30080201011E00030100", true},
        {X509_EXTENSIONS, "301E300C0603551D0E04050403010203300E0603551D0F0101FF040403020080", true},
        {X509_CERT, "30173000300D06092A864886F70D0101040500030400030201", false},
        {X509_CERT_REQUEST_TO_BE_SIGNED,
         "3023"
         "020100"
         "3000"
         "301A300D06092A864886F70D0101010500030900"
         "3006020101020103"
         "A000",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.der);
        if (!row.wine && conformance::UnderWine())
            continue;  // Wine 8 writes no NULL for the signature, has no request encoder
        EXPECT_EQ(RoundTrip(row.type, row.der), row.der);
        // Every shorter input fails without reading past it (the sanitizer build watches).
        const Bytes der = FromHex(row.der);
        // Tries every proper prefix: for 020180 those of 0, 1 and 2 bytes.
        for (size_t cut = 0; cut < der.size() && conformance::OnPosixLayer(); ++cut) {
            DWORD size = 0;
            // Copied into a block of just that length, so that a read past the cut leaves the
            // allocation instead of hitting the rest of the input.
            std::vector<BYTE> part(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(CryptDecodeObjectEx(X509_ASN_ENCODING, row.type, part.data(),
                                             static_cast<DWORD>(cut), 0, nullptr, nullptr, &size))
                << "cut at " << cut;
        }
    }
}

// What a decode leaves: the pieces pointed into the caller's buffer, the errors Windows gives
// (and the size 0 with them), ERROR_MORE_DATA with the size needed, a buffer of its own.
TEST(DecodeObject, ResultsErrorsAndSizes) {
    const Bytes name = Name({Rdn({Atv(kCN, P("Alice"))})});
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, name.data(),
                                    static_cast<DWORD>(name.size()), 0, nullptr, nullptr, &size));
    // Rounded up to whole max_align_t elements: a CERT_NAME_INFO is followed by arrays and strings
    // that it points to, all in this one block, and needs pointer alignment.
    std::vector<max_align_t> block(size / sizeof(max_align_t) + 1);
    auto* info = reinterpret_cast<CERT_NAME_INFO*>(block.data());
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, name.data(),
                                    static_cast<DWORD>(name.size()), 0, nullptr, info, &size));
    ASSERT_EQ(info->cRDN, 1u);
    ASSERT_EQ(info->rgRDN[0].cRDNAttr, 1u);
    const CERT_RDN_ATTR& attr = info->rgRDN[0].rgRDNAttr[0];
    EXPECT_STREQ(attr.pszObjId, "2.5.4.3");
    EXPECT_EQ(attr.dwValueType, static_cast<DWORD>(CERT_RDN_PRINTABLE_STRING));
    // Read up to a terminator, which the decoder must therefore write, although the count below
    // covers only the five characters.
    EXPECT_EQ(std::wstring(reinterpret_cast<const WCHAR*>(attr.Value.pbData)), L"Alice");
    EXPECT_EQ(attr.Value.cbData, 5 * sizeof(WCHAR));

    // One byte too few must fail and raise the variable back to the full size, so a caller can
    // retry with it.
    DWORD small = size - 1;
    EXPECT_FALSE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, name.data(),
                                     static_cast<DWORD>(name.size()), 0, nullptr, info, &small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(small, size);

    CERT_NAME_INFO* allocated = nullptr;
    DWORD allocatedSize = 0;
    // The address of the pointer takes the buffer's place. The arrays and strings lie in the same
    // block as the structure, so the single LocalFree below releases all of it.
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, name.data(),
                                    static_cast<DWORD>(name.size()), CRYPT_DECODE_ALLOC_FLAG,
                                    nullptr, &allocated, &allocatedSize));
    ASSERT_NE(allocated, nullptr);
    // X509_NAME leaves the value as the encoded bytes, not wide characters, so the text is built
    // from pointer and count.
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(allocated->rgRDN[0].rgRDNAttr[0].Value.pbData),
                    allocated->rgRDN[0].rgRDNAttr[0].Value.cbData),
        "Alice");
    LocalFree(allocated);

    const BYTE one[] = {0x02, 0x01, 0x01};
    // Announces three content bytes but holds one, which is an early end of the data and not a
    // wrong tag.
    const BYTE cut[] = {0x02, 0x03, 0x01};
    const BYTE octets[] = {0x04, 0x01, 0x01};
    const struct {
        const char* what;
        LPCSTR type;
        const BYTE* data;
        DWORD size;
        DWORD error;
    } failures[] = {
        {"empty input", X509_INTEGER, one, 0, static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"input that ends early", X509_INTEGER, cut, sizeof cut,
         static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"another tag", X509_INTEGER, octets, sizeof octets,
         static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
        {"a name that is no name", X509_NAME, one, sizeof one,
         static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        int value = 0;
        // Starts at a size big enough for an integer, so the failure comes from the input and not
        // from the buffer.
        DWORD got = sizeof value;
        EXPECT_FALSE(CryptDecodeObjectEx(X509_ASN_ENCODING, f.type, f.data, f.size, 0, nullptr,
                                         &value, &got));
        EXPECT_EQ(GetLastError(), f.error);
        if (conformance::OnPosixLayer()) {  // Wine 8 leaves the size as it was
            EXPECT_EQ(got, 0u);
        }
        // The size query must refuse the same inputs with the same error, so a caller learns of
        // bad data before allocating.
        got = 99;
        EXPECT_FALSE(
            CryptDecodeObject(X509_ASN_ENCODING, f.type, f.data, f.size, 0, nullptr, &got));
        EXPECT_EQ(GetLastError(), f.error);
    }
}

std::string StrToName(const WCHAR* text, DWORD type) {
    DWORD size = 0;
    // Receives a pointer into the text at the offending character. It is turned into an index,
    // with -1 for a failure that named no place.
    LPCWSTR error = nullptr;
    if (!CertStrToNameW(X509_ASN_ENCODING, text, type, nullptr, nullptr, &size, &error))
        return "fails:" + std::to_string(GetLastError()) + " at " +
               std::to_string(error != nullptr ? error - text : -1);
    Bytes out(size);
    // The text has passed the size query, so no error position is asked for here.
    if (!CertStrToNameW(X509_ASN_ENCODING, text, type, nullptr, out.data(), &size, nullptr))
        return "second call fails";
    out.resize(size);
    return Hex(out);
}

// With the reverse flag the last part of the text becomes the first RDN: "CN=Alice,O=Bank" gives
// O, then CN.
constexpr DWORD kOidReversed = CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;

// The rows compare whole encodings. A separator not in force belongs to the value: under the
// semicolon flag "CN=a,O=b" is one CN of "a,O=b". A doubled quote inside quotes stands for one
// quote, and a value with characters outside the PrintableString set, such as a quote, becomes a
// BMPString.
TEST(StrToName, OrderSeparatorsQuotingAndTypes) {
    const Bytes alice = Rdn({Atv(kCN, P("Alice"))}), bank = Rdn({Atv(kO, P("Bank"))});
    const struct {
        const WCHAR* text;
        DWORD type;
        // Built with the helpers above, so an expected SET must be listed in DER order, whatever
        // the order in the text.
        Bytes der;
        bool wineToo;  // Wine 8 reads it the same way
    } rows[] = {
        {L"CN=Alice,O=Bank", CERT_X500_NAME_STR, Name({alice, bank}), true},
        {L"CN=Alice,O=Bank", 0, Name({alice, bank}), true},  // no form: the X.500 form
        {L"CN=Alice;O=Bank", CERT_NAME_STR_SEMICOLON_FLAG, Name({alice, bank}), true},
        {L" CN =Alice; O= Bank", CERT_X500_NAME_STR, Name({alice, bank}), true},
        {L"CN=a,O=b", CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG,
         Name({Rdn({Atv(kCN, P("a,O=b"))})}), true},
        {L"CN=Alice,O=Bank", kOidReversed, Name({bank, alice}), false},
        {L"CN=Alice, O=Bank", CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, Name({bank, alice}),
         false},
        {L"cn=Alice ,o=Bank ", CERT_X500_NAME_STR, Name({alice, bank}), false},
        {L"2.5.4.3=Alice,OID.2.5.4.10=Bank", CERT_OID_NAME_STR, Name({alice, bank}), false},
        {L"CN=\"a,b\"", CERT_X500_NAME_STR, Name({Rdn({Atv(kCN, P("a,b"))})}), true},
        {L"CN=\"say \"\"hi\"\"\"", CERT_X500_NAME_STR,
         Name({Rdn({Atv(kCN, Text(0x1E, std::string("\0s\0a\0y\0 \0\"\0h\0i\0\"", 16)))})}), true},
        {L"CN=Alice+O=Bank", CERT_X500_NAME_STR,
         Name({Rdn({Atv(kO, P("Bank")), Atv(kCN, P("Alice"))})}), false},  // a SET, DER order
        {L"CN=Zh\x0101ng", CERT_X500_NAME_STR,
         Name({Rdn({Atv(kCN, Text(0x1E, std::string("\0Z\0h\x01\x01\0n\0g", 10)))})}), true},
        {L"E=a@b.cn,C=CN", CERT_X500_NAME_STR,
         Name({Rdn({Atv(kE, Text(0x16, "a@b.cn"))}), Rdn({Atv(kC, P("CN"))})}), true},
        {L"CN=\"\"", CERT_X500_NAME_STR, Name({Rdn({Atv(kCN, P(""))})}), true},
        {L"CN=a\"b", CERT_X500_NAME_STR,
         Name({Rdn({Atv(kCN, Text(0x1E, std::string("\0a\0\"\0b", 6)))})}),
         false},  // Wine 8 loses the "b"
        {L"CN=a,", CERT_X500_NAME_STR, Name({Rdn({Atv(kCN, P("a"))})}), true},
        {L"", CERT_X500_NAME_STR, Name({}), true},
    };
    for (const auto& row : rows) {
        if (!row.wineToo && conformance::UnderWine())
            continue;
        // Names the row by its index, found by pointer distance, because several rows share a text
        // and differ only in the flags.
        SCOPED_TRACE(testing::Message() << "row " << (&row - rows));
        EXPECT_EQ(StrToName(row.text, row.type), Hex(row.der));
    }
}

// The index counts from the start of the text even when the RDNs are reversed. A key is blamed at
// its first character, a missing closing quote or value at the end of the text: the unclosed
// CN="abc has 7 characters and fails at 7.
TEST(StrToName, BadTextFailsAtTheOffendingCharacter) {
    // Cast to DWORD because the constant is a negative HRESULT, while GetLastError gives the same
    // bits unsigned; the decimal texts would differ.
    const std::string bad = std::to_string(static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING));
    EXPECT_EQ(StrToName(L"CN=a,XX=b", kOidReversed), "fails:" + bad + " at 5");
    EXPECT_EQ(StrToName(L"CN", kOidReversed), "fails:" + bad + " at 0");
    EXPECT_EQ(StrToName(L"CN=\"abc", kOidReversed), "fails:" + bad + " at 7");
    EXPECT_EQ(StrToName(L"CN=\"a\"b", kOidReversed), "fails:" + bad + " at 6");
    EXPECT_EQ(StrToName(L"CN=a,,O=b", kOidReversed), "fails:" + bad + " at 5");
    EXPECT_EQ(StrToName(L"CN=", kOidReversed), "fails:" + bad + " at 3");
    EXPECT_EQ(StrToName(L"Alice", CERT_X500_NAME_STR), "fails:" + bad + " at 0");
    if (!conformance::UnderWine()) {  // Wine 8 answers error 6 here, and checks no IA5 text
        EXPECT_EQ(StrToName(L"C=China!", CERT_X500_NAME_STR),
                  "fails:" + std::to_string(static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING)) +
                      " at 7");
        // The index is of the bad character itself, not of its key: in "CN=a,E=x" followed by 4E2D
        // the key E is at 5 and the character at 8.
        EXPECT_EQ(
            StrToName(L"CN=a,E=x\x4E2D", CERT_X500_NAME_STR),
            "fails:" + std::to_string(static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING)) + " at 8");
    }
}

// ---- CryptBinaryToStringA ----------------------------------------------------------------------

TEST(BinaryToString, Base64InLinesOf64EndedByCrLf) {
    // 100 is 33 groups of three bytes and one byte over, so the text has 34 groups of four
    // characters and ends in "==".
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i * 7);
    DWORD chars = 0;
    // The size query counts the terminator, the filling call does not: 143 and then 142.
    ASSERT_TRUE(CryptBinaryToStringA(data.data(), 100, CRYPT_STRING_BASE64, nullptr, &chars));
    // 136 characters of base64: a line of 64, a line of 64, a line of 8, each with CR LF.
    EXPECT_EQ(chars, 136u + 3 * 2 + 1);
    std::string text(chars, '?');
    DWORD written = chars;
    ASSERT_TRUE(CryptBinaryToStringA(data.data(), 100, CRYPT_STRING_BASE64, &text[0], &written));
    EXPECT_EQ(written, chars - 1);
    text.resize(written);
    // The first six bytes are 00 07 0E 15 1C 23, whose base64 is "AAcOFRwj".
    EXPECT_EQ(text.substr(0, 8), "AAcOFRwj");
    EXPECT_EQ(text.substr(64, 2), "\r\n");
    // The second line starts at 66, behind the first CR LF, and its 64 characters end at 130.
    EXPECT_EQ(text.substr(130, 2), "\r\n");
    EXPECT_EQ(text.substr(text.size() - 4), "==\r\n");

    // Room for all characters but not for the terminator is still too little. The text was cut to
    // this same length above, so the size passed matches the buffer.
    DWORD shortBy = chars - 1;
    EXPECT_FALSE(CryptBinaryToStringA(data.data(), 100, CRYPT_STRING_BASE64, &text[0], &shortBy));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));

    // 48 bytes give exactly 64 characters. A full last line gets one CR LF and no empty line after
    // it.
    ASSERT_TRUE(CryptBinaryToStringA(data.data(), 48, CRYPT_STRING_BASE64, nullptr, &chars));
    EXPECT_EQ(chars, 64u + 2 + 1);  // exactly one full line
}

// Text of a format through A or W, by the two-call protocol, or "fails:CODE".
std::string BinaryText(bool wide, const Bytes& data, DWORD flags) {
    DWORD chars = 0;
    // Both functions count characters, not bytes, so one variable serves the narrow and the wide
    // form.
    BOOL sized = wide ? CryptBinaryToStringW(data.data(), static_cast<DWORD>(data.size()), flags,
                                             nullptr, &chars)
                      : CryptBinaryToStringA(data.data(), static_cast<DWORD>(data.size()), flags,
                                             nullptr, &chars);
    if (!sized)
        return "fails:" + std::to_string(GetLastError());
    std::string text;
    DWORD written = chars;
    if (wide) {
        std::vector<WCHAR> buffer(chars + 1);
        if (!CryptBinaryToStringW(data.data(), static_cast<DWORD>(data.size()), flags,
                                  buffer.data(), &written))
            return "second call fails:" + std::to_string(GetLastError());
        // Narrowing loses nothing here, since the text formats consist of ASCII characters; the
        // caller leaves out the wide BINARY case.
        for (DWORD i = 0; i < written; ++i)
            text.push_back(static_cast<char>(buffer[i]));
    } else {
        text.resize(chars + 1);
        if (!CryptBinaryToStringA(data.data(), static_cast<DWORD>(data.size()), flags, &text[0],
                                  &written))
            return "second call fails:" + std::to_string(GetLastError());
        // Cuts off the terminator and the spare character, so the result compares equal to a plain
        // std::string.
        text.resize(written);
    }
    // The size query counts a terminator the text leaves out (the bytes of BINARY have none).
    if (written + ((flags & 0xFFFF) == CRYPT_STRING_BINARY ? 0 : 1) != chars)
        return "sizes " + std::to_string(chars) + " and " + std::to_string(written);
    return text;
}

TEST(BinaryToString, EveryFormatAndLineEnd) {
    // 20 bytes fill one hex line of 16 and leave 4 for a second, and give base64 with a single
    // "=".
    Bytes data(20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i * 13 + 0x41);
    const std::string b64 = "QU5baHWCj5yptsPQ3er3BBEeKzg=";
    // A gap of two spaces parts the two halves of eight bytes. It belongs to the layout in lines:
    // with NOCRLF the bytes are separated by one space throughout.
    const std::string hexLine1 = "41 4e 5b 68 75 82 8f 9c  a9 b6 c3 d0 dd ea f7 04";
    // In the HEXASCII row the short line is padded so that its characters line up: a full line is
    // 48 wide, four bytes take 11, hence the 37 spaces. Bytes that are not printable ASCII show as
    // dots.
    const struct {
        DWORD flags;
        std::string text;
        bool wineNarrow;  // Wine 8's CryptBinaryToStringA writes it (its W writes every row but
                          // HEXASCII)
    } rows[] = {
        {CRYPT_STRING_BASE64, b64 + "\r\n", true},
        {CRYPT_STRING_BASE64 | CRYPT_STRING_NOCR, b64 + "\n", true},
        {CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, b64, true},
        {CRYPT_STRING_BASE64HEADER,
         "-----BEGIN CERTIFICATE-----\r\n" + b64 + "\r\n-----END CERTIFICATE-----\r\n", true},
        {CRYPT_STRING_BASE64HEADER | CRYPT_STRING_NOCRLF,
         "-----BEGIN CERTIFICATE-----" + b64 + "-----END CERTIFICATE-----", true},
        {CRYPT_STRING_BASE64REQUESTHEADER | CRYPT_STRING_NOCR,
         "-----BEGIN NEW CERTIFICATE REQUEST-----\n" + b64 +
             "\n-----END NEW CERTIFICATE REQUEST-----\n",
         true},
        {CRYPT_STRING_BASE64X509CRLHEADER,
         "-----BEGIN X509 CRL-----\r\n" + b64 + "\r\n-----END X509 CRL-----\r\n", true},
        {CRYPT_STRING_BINARY, std::string(data.begin(), data.end()), true},
        {CRYPT_STRING_HEX, hexLine1 + "\r\n11 1e 2b 38\r\n", false},
        {CRYPT_STRING_HEX | CRYPT_STRING_NOCR, hexLine1 + "\n11 1e 2b 38\n", false},
        {CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF,
         "41 4e 5b 68 75 82 8f 9c a9 b6 c3 d0 dd ea f7 04 11 1e 2b 38", false},
        {CRYPT_STRING_HEXRAW, "414e5b6875828f9ca9b6c3d0ddeaf704111e2b38\r\n", true},
        {CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, "414e5b6875828f9ca9b6c3d0ddeaf704111e2b38",
         true},
        {CRYPT_STRING_HEXASCII,
         hexLine1 + "   AN[hu...........\r\n11 1e 2b 38" + std::string(37, ' ') + "   ..+8\r\n",
         false},
    };
    for (const auto& row : rows) {
        for (bool wide : {false, true}) {
            SCOPED_TRACE(std::to_string(row.flags) + (wide ? " W" : " A"));
            if (conformance::UnderWine() &&
                ((wide && row.flags == CRYPT_STRING_HEXASCII) || (!wide && !row.wineNarrow)))
                continue;  // formats Wine 8 does not write
            // The low 16 bits hold the format and the line-end flags lie above them, so the mask
            // finds BINARY with any of those flags.
            if (wide && (row.flags & 0xFFFF) == CRYPT_STRING_BINARY)
                continue;  // bytes, not text
            EXPECT_EQ(BinaryText(wide, data, row.flags), row.text);
        }
    }
    // Refused: no data but a size, and a format that does not exist.
    DWORD chars = 0;
    // A null pointer with a count of 4 is refused even when only the size is asked for.
    EXPECT_FALSE(CryptBinaryToStringA(nullptr, 4, CRYPT_STRING_BASE64, nullptr, &chars));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(CryptBinaryToStringW(data.data(), 4, 7, nullptr, &chars));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (conformance::OnPosixLayer()) {  // Wine 8 copies the bytes
        EXPECT_FALSE(CryptBinaryToStringW(data.data(), 4, CRYPT_STRING_BINARY, nullptr, &chars));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // A wide buffer one character short gets the size needed.
    DWORD needed = 0;
    ASSERT_TRUE(CryptBinaryToStringW(data.data(), 20, CRYPT_STRING_BASE64, nullptr, &needed));
    std::vector<WCHAR> wide(needed);
    // Counted in characters: the terminator no longer fits, and the call answers the full count
    // again.
    chars = needed - 1;
    EXPECT_FALSE(CryptBinaryToStringW(data.data(), 20, CRYPT_STRING_BASE64, wide.data(), &chars));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(chars, needed);
}

// ---- CryptSignAndEncodeCertificate -------------------------------------------------------------

// A request signed with md5WithRSA by a new key: the size query answers the size of the signed
// request, which holds the encoded request info and a signature that the key verifies.
TEST(SignAndEncode, RequestSignedByTheKeyOfTheKeySpec) {
    HCRYPTPROV prov = 0;
    // A verify context has no named container, so the key made below lives only as long as the
    // context and leaves nothing in the user's key store.
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags carry the key length: 1024 bits, which makes every signature
    // 128 bytes long.
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key));
    DWORD infoSize = 0;
    ASSERT_TRUE(
        CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &infoSize));
    // The structure and everything it points to lie in this block. The request copies only the
    // pointers, so the block must outlive every call that uses req.
    Bytes infoBlock(infoSize);
    auto* keyInfo = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(infoBlock.data());
    ASSERT_TRUE(
        CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, keyInfo, &infoSize));
    Bytes name = FromHex("3000");
    CERT_REQUEST_INFO req = {};
    req.Subject = {2, name.data()};
    req.SubjectPublicKeyInfo = *keyInfo;
    char md5Rsa[] = szOID_RSA_MD5RSA;
    // Empty parameters are passed on purpose; the encoder supplies the NULL itself.
    CRYPT_ALGORITHM_IDENTIFIER alg = {md5Rsa, {0, nullptr}};

    DWORD size = 0;
    BOOL sized = CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, X509_ASN_ENCODING,
                                               X509_CERT_REQUEST_TO_BE_SIGNED, &req, &alg, nullptr,
                                               nullptr, &size);
    if (conformance::UnderWine()) {
        // The report a caller gives for this call is what the Windows build shows under Wine.
        EXPECT_FALSE(sized);
    } else {
        ASSERT_TRUE(sized) << GetLastError();
        Bytes out(size);
        ASSERT_TRUE(CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, X509_ASN_ENCODING,
                                                  X509_CERT_REQUEST_TO_BE_SIGNED, &req, &alg,
                                                  nullptr, out.data(), &size));
        // The size query must have been exact, because the signature is taken from the end of the
        // buffer below.
        ASSERT_EQ(size, out.size());
        DWORD tbsSize = 0;
        // Encodes the request info separately, to have the bytes that must have been signed.
        ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, &req,
                                      nullptr, &tbsSize));
        Bytes tbs(tbsSize);
        ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, &req,
                                      tbs.data(), &tbsSize));
        // SEQUENCE { info, algorithm, BIT STRING }: the info right after the outer 4-byte header,
        // the 128 signature bytes at the end, most significant first.
        ASSERT_EQ(Bytes(out.begin() + 4, out.begin() + 4 + tbs.size()), tbs);
        // The signature's bit string is the last element, so its bytes are the last 128 of the
        // output.
        Bytes signature(out.end() - 128, out.end());
        // CryptoAPI takes signatures least significant byte first, so the order of the encoding is
        // turned round before verifying.
        std::reverse(signature.begin(), signature.end());
        HCRYPTHASH hash = 0;
        // The hash must match the algorithm identifier: md5WithRSA means MD5 over the encoded
        // request info alone, without the outer header.
        ASSERT_TRUE(CryptCreateHash(prov, CALG_MD5, 0, 0, &hash));
        ASSERT_TRUE(CryptHashData(hash, tbs.data(), static_cast<DWORD>(tbs.size()), 0));
        EXPECT_TRUE(CryptVerifySignatureW(hash, signature.data(), 128, key, nullptr, 0));
        CryptDestroyHash(hash);

        // An OID that names no signature algorithm is refused already by the size query, with the
        // provider's error for bad algorithms.
        char unknown[] = "1.2.3.4";
        CRYPT_ALGORITHM_IDENTIFIER other = {unknown, {0, nullptr}};
        EXPECT_FALSE(CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, X509_ASN_ENCODING,
                                                   X509_CERT_REQUEST_TO_BE_SIGNED, &req, &other,
                                                   nullptr, nullptr, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
    }
    // The key goes before the context it belongs to, since its handle is no longer valid once the
    // context is released.
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
}

}  // namespace

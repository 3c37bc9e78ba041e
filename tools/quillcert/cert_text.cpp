/*
 * Turns the fields of a certificate context into the short texts quillcert prints and compares.
 * The functions keep no state between calls. Subject and Issuer share NameText, while TimeText and
 * ValidityMark share UnixTime and so both work in whole UTC seconds. ParseSerial brings a typed
 * serial number into the form SerialText writes, which is the form SameSerial expects on both
 * sides.
 */
#include "cert_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli.h"
#include "engine/serial_number.h"
#include "engine/key_prov_info.h"
#include "quill_ids.h"

namespace quillcert {

// The buffer has room for 256 bytes at two digits each and the terminator; a number that cannot be
// formatted into it shows as "?".
std::string SerialText(PCCERT_CONTEXT cert) {
    char text[2 * 256 + 1];
    if (!FormatSerialNumber(cert->pCertInfo->SerialNumber, text, sizeof text))
        return "?";
    return text;
}

bool ParseSerial(const std::string& text, std::string* out) {
    std::string digits(text.size() + 1, '\0');
    digits.resize(NormalizeSerialText(text.c_str(), &digits[0], digits.size()));
    if (digits.empty() || digits.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    // An odd count gets its zero in front, not behind: "abc" becomes "0abc".
    if (digits.size() % 2 != 0)
        digits.insert(digits.begin(), '0');
    *out = digits;
    return true;
}

// The zeros are cut for the comparison only: "00ff" equals "ff", and "00" equals "0" because both
// become empty.
bool SameSerial(const std::string& a, const std::string& b) {
    size_t i = a.find_first_not_of('0'), j = b.find_first_not_of('0');
    return (i == std::string::npos ? std::string() : a.substr(i)) ==
           (j == std::string::npos ? std::string() : b.substr(j));
}

namespace {

std::string NameText(CERT_NAME_BLOB* name) {
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, 0);
    if (n == 0)
        return std::string();
    // The first call only asked for the length; the extra zeroed element keeps the text terminated
    // for Narrow.
    std::vector<WCHAR> buf(n + 1, 0);
    CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, buf.data(), n);
    return Narrow(buf.data());
}

// Seconds since 1970 of a FILETIME (100 ns steps since 1601).
long long UnixTime(const FILETIME& when) {
    unsigned long long ticks =
        (static_cast<unsigned long long>(when.dwHighDateTime) << 32) | when.dwLowDateTime;
    // The value is made signed before the shift to 1970, so earlier dates come out negative
    // instead of wrapping round.
    return static_cast<long long>(ticks / 10000000ULL) - 11644473600LL;
}

}  // namespace

std::string Subject(PCCERT_CONTEXT cert) {
    return NameText(&cert->pCertInfo->Subject);
}
std::string Issuer(PCCERT_CONTEXT cert) {
    return NameText(&cert->pCertInfo->Issuer);
}

std::string TimeText(const FILETIME& when) {
    long long seconds = UnixTime(when);
    long long days = seconds / 86400, rest = seconds % 86400;
    // Division rounds toward zero, so times before 1970 need correcting: -1 gives day 0 and rest
    // -1, which become day -1 and 86399, or 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian), so no time zone or C library differs.
    long long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    // Years are counted from March here, which puts the leap day last. Day 0 gives doe 135080, yoe
    // 369 and doy 306, then mp 10, d 1 and m 1.
    long long doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so 1969 becomes 1970 in that
    // example.
    y += m <= 2;
    char text[40];
    snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", y, m, d,
             rest / 3600, rest / 60 % 60, rest % 60);
    return text;
}

std::string ValidityMark(PCCERT_CONTEXT cert) {
    long long now = static_cast<long long>(time(nullptr));
    // Both ends are inclusive: a certificate is still valid in the very second of NotAfter.
    if (now > UnixTime(cert->pCertInfo->NotAfter))
        return "expired";
    if (now < UnixTime(cert->pCertInfo->NotBefore))
        return "not yet valid";
    return std::string();
}

// Compares the encoded names byte for byte; the signature is not checked.
bool IsSelfIssued(PCCERT_CONTEXT cert) {
    const CERT_NAME_BLOB& s = cert->pCertInfo->Subject;
    const CERT_NAME_BLOB& i = cert->pCertInfo->Issuer;
    return s.cbData == i.cbData && memcmp(s.pbData, i.pbData, s.cbData) == 0;
}

bool HasSm2Key(PCCERT_CONTEXT cert) {
    const CRYPT_ALGORITHM_IDENTIFIER& alg = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm;
    if (alg.pszObjId == nullptr || strcmp(alg.pszObjId, szOID_ECC_PUBLIC_KEY) != 0)
        return false;
    // The key type is the same for other elliptic curves, so the encoded parameters decide.
    const auto& curve = quill::ids::kSm2CurveParameters;
    return alg.Parameters.cbData == sizeof curve &&
           memcmp(alg.Parameters.pbData, curve, sizeof curve) == 0;
}

std::vector<BYTE> KeyProvInfo(PCCERT_CONTEXT cert) {
    return KeyProvInfoBlock(cert);
}

std::string KeyText(PCCERT_CONTEXT cert) {
    std::vector<BYTE> block = KeyProvInfo(cert);
    if (block.empty())
        return std::string();
    // info points into block, which must live until the texts are copied.
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    return Narrow(info->pwszProvName) + "/" + Narrow(info->pwszContainerName) + "/" +
           std::to_string(info->dwKeySpec);
}

std::string Thumbprint(PCCERT_CONTEXT cert) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &size))
        return std::string();
    std::string text;
    for (DWORD i = 0; i < size; ++i) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", hash[i]);
        text += pair;
    }
    return text;
}

}  // namespace quillcert

#include "engine/serial_number.h"

#include <cstring>

namespace {
const char kLowerHex[] = "0123456789abcdef";
constexpr size_t kMaxLookupBytes = 64;  // longer serial numbers are found by the walk alone

int LowerHexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The serial number whose text is text, least significant byte first into out (at least
// strlen(text) / 2 bytes); false when text is no serial number text (empty, odd, not lower-case
// hexadecimal), which then matches no certificate.
bool ParseSerialNumber(const char* text, size_t length, BYTE* out) {
    if (length == 0 || length % 2 != 0)
        return false;
    const size_t bytes = length / 2;
    for (size_t i = 0; i < bytes; ++i) {
        const int high = LowerHexDigit(text[2 * i]);
        const int low = LowerHexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[bytes - 1 - i] = static_cast<BYTE>(high << 4 | low);
    }
    return true;
}
}  // namespace

bool FormatSerialNumber(const CRYPT_INTEGER_BLOB& serial, char* out, size_t size) {
    if (size == 0)
        return false;
    out[0] = '\0';
    if (serial.cbData > (size - 1) / 2)
        return false;
    char* p = out;
    for (DWORD i = serial.cbData; i-- > 0;) {
        *p++ = kLowerHex[serial.pbData[i] >> 4];
        *p++ = kLowerHex[serial.pbData[i] & 0x0F];
    }
    *p = '\0';
    return true;
}

size_t NormalizeSerialText(const char* text, char* out, size_t size) {
    size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == ':' || c == ' ')
            continue;
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        if (n + 1 >= size)
            return size;
        out[n++] = c;
    }
    if (size == 0)
        return 0;
    out[n] = '\0';
    return n;
}

bool SerialNumberMatches(const CRYPT_INTEGER_BLOB& serial, const char* text) {
    if (std::strlen(text) != size_t{serial.cbData} * 2)
        return false;
    const char* p = text;
    for (DWORD i = serial.cbData; i-- > 0; p += 2) {
        if (p[0] != kLowerHex[serial.pbData[i] >> 4] || p[1] != kLowerHex[serial.pbData[i] & 0x0F])
            return false;
    }
    return true;
}

PCCERT_CONTEXT FindBySerialNumber(HCERTSTORE store, const char* given) {
    // Texts longer than this name no serial number any store holds (the walk compares in full).
    char normal[2 * 256 + 1];
    const size_t length = NormalizeSerialText(given, normal, sizeof normal);
    if (length == sizeof normal)
        return nullptr;
    const char* text = normal;
    BYTE serial[kMaxLookupBytes];
    if (length <= 2 * kMaxLookupBytes && ParseSerialNumber(text, length, serial)) {
        CRYPT_INTEGER_BLOB blob{static_cast<DWORD>(length / 2), serial};
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                          kFindBySerialNumber, &blob, nullptr);
        if (found != nullptr)
            return found;
    }
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr)
        if (SerialNumberMatches(cert->pCertInfo->SerialNumber, text))
            return cert;  // the enumeration's reference becomes the caller's
    return nullptr;
}

// CImplementCSP: construction and the property setters and getters. Setters never report: a
// refused value leaves its field empty (with its too-long flag where a reader must tell the cases
// apart), and the operation that reads the field later says why.
#include "operations/implement_csp.h"

#include <algorithm>
#include <cstring>

#include "engine/algorithms.h"
#include "engine/crypto_handles.h"
#include "engine/serial_number.h"
#include "report/result_text.h"
#include "util/encodings.h"

namespace {

// Values this long or longer name a certificate in base64 rather than a serial number.
constexpr size_t kCertificateTextLength = 256;

// Copies value (length bytes) and its terminator into a field of size bytes when it fits; returns
// whether it did. The field is left as it was otherwise.
template <size_t N>
bool CopyIfFits(char (&field)[N], const char* value, size_t length) {
    if (length >= N)
        return false;
    std::memcpy(field, value, length);
    field[length] = '\0';
    return true;
}

enum class SerialValue { kStored, kEmpty, kTooLong };

// The shared body of SetCN and SetIssuerCN. The field ends up holding the serial number text of
// value (a serial number text, or a base64 certificate), or empty.
template <size_t N>
SerialValue StoreSerial(char (&field)[N], const char* value) {
    field[0] = '\0';
    if (value == nullptr || value[0] == '\0')
        return SerialValue::kEmpty;
    const size_t length = std::strlen(value);

    if (length >= kCertificateTextLength) {
        BYTE* decoded = nullptr;
        int decodedLength = 0;
        if (b64decode(value, &decoded, &decodedLength) != 0)
            return SerialValue::kEmpty;
        CMallocPtr<BYTE> bytes(decoded);
        CCertContext cert(CertCreateCertificateContext(X509_ASN_ENCODING, bytes.get(),
                                                       static_cast<DWORD>(decodedLength)));
        bytes.reset();
        if (!cert)
            return SerialValue::kEmpty;
        // A serial number of more than 40 bytes has a text longer than the field: refused, not cut.
        if (!FormatSerialNumber(cert.get()->pCertInfo->SerialNumber, field, N))
            return SerialValue::kTooLong;
        return SerialValue::kStored;
    }
    // Kept as the store's certificates are written: "03:C0:1A" and "03C01A" are 03c01a; the
    // limit counts what is kept.
    char normal[kCertificateTextLength];
    const size_t digits = NormalizeSerialText(value, normal, sizeof normal);
    if (digits == 0)
        return SerialValue::kEmpty;
    if (digits > N - 1)
        return SerialValue::kTooLong;
    // An odd number of digits gets a leading zero (79 digits and the zero still fit).
    if (digits % 2 == 1) {
        field[0] = '0';
        std::memcpy(field + 1, normal, digits + 1);
    } else {
        std::memcpy(field, normal, digits + 1);
    }
    return SerialValue::kStored;
}

}  // namespace

CImplementCSP::CImplementCSP()
    : m_signerSerial{},
      m_hashAlgorithm(CALG_SHA1),
      m_sm2Store{},
      m_signData{},
      m_signDataLength(0),
      m_signFile{},
      m_issuerSerial{},
      m_bSignDataTooLong(false),
      m_bSignFileTooLong(false),
      m_bIssuerSerialTooLong(false) {}

CImplementCSP::~CImplementCSP() = default;

void CImplementCSP::SetCN(const char* value) {
    StoreSerial(m_signerSerial, value);
}

char* CImplementCSP::GetCN() {
    return NewText(m_signerSerial);
}

void CImplementCSP::SetSM2Store(const char* value) {
    m_sm2Store[0] = '\0';
    if (value != nullptr)
        CopyIfFits(m_sm2Store, value, std::strlen(value));
}

char* CImplementCSP::SM2Store() {
    return NewText(m_sm2Store);
}

void CImplementCSP::SetHashAlgorithm(const char* value) {
    m_hashAlgorithm = CALG_SHA1;
    for (const CHashAlgorithm& algorithm : kHashAlgorithms) {
        if (compareNoCase(value != nullptr ? value : "", algorithm.name) == 0) {
            m_hashAlgorithm = algorithm.algid;
            return;
        }
    }
}

char* CImplementCSP::GetHashAlgorithm() {
    const CHashAlgorithm* algorithm = FindHashAlgorithm(m_hashAlgorithm);
    return NewText(algorithm != nullptr ? algorithm->name : "sha1");
}

void CImplementCSP::SetSignData(const char* value) {
    StoreSignData(value, value != nullptr ? strnlen(value, kSignDataSize) : 0);
}

void CImplementCSP::SetSignData(const char* value, size_t length) {
    // Only the bytes the field could hold can tell where the text ends or that it is too long.
    const size_t scanned = value != nullptr ? std::min(length, kSignDataSize) : 0;
    const void* zero = scanned != 0 ? std::memchr(value, 0, scanned) : nullptr;
    StoreSignData(value,
                  zero != nullptr ? size_t(static_cast<const char*>(zero) - value) : scanned);
}

void CImplementCSP::StoreSignData(const char* value, size_t length) {
    m_bSignDataTooLong = false;
    m_signData[0] = '\0';
    m_signDataLength = 0;
    if (length == 0)
        return;
    if (!CopyIfFits(m_signData, value, length)) {
        m_bSignDataTooLong = true;
        return;
    }
    m_signDataLength = length;
}

void CImplementCSP::SetSignFile(const char* value) {
    // An empty or unconvertible name keeps the previous one.
    CMallocPtr<char> converted(utf8ToAnsi(value));
    if (!converted)
        return;
    m_bSignFileTooLong = false;
    m_signFile[0] = '\0';
    if (!CopyIfFits(m_signFile, converted.get(), std::strlen(converted.get())))
        m_bSignFileTooLong = true;
}

void CImplementCSP::SetIssuerCN(const char* value) {
    m_bIssuerSerialTooLong = StoreSerial(m_issuerSerial, value) == SerialValue::kTooLong;
}

char* CImplementCSP::GetIssuerCN() {
    return NewText(m_issuerSerial);
}

// CEnrollCSP: its setters, the choice of request builder, and the two steps both builders share:
// opening the container and generating the key pair.
#include "enroll/enroll_csp.h"

#include <cstdlib>

#include "engine/algorithms.h"
#include "report/error_report.h"

namespace {

// SetKeyType uses the SM2 value as its upper bound, so a further key type needs that check widened
// too.
constexpr DWORD kKeyTypeRsa1024 = 0, kKeyTypeRsa2048 = 1, kKeyTypeSm2 = 2;

// The key size in the upper half of CryptGenKey's flags, CRYPT_EXPORTABLE in the low bit.
constexpr DWORD GenKeyFlags(DWORD bits) {
    // For 2048 bits this gives 0x08000000 | 1 = 0x08000001.
    return (bits << 16) | CRYPT_EXPORTABLE;
}

// A null name empties the field; a longer one is cut to kNameSize - 1 characters without a report.
void CopyName(WCHAR (&field)[CEnrollCSP::kNameSize], const WCHAR* name) {
    size_t n = 0;
    for (; name != nullptr && n < CEnrollCSP::kNameSize - 1 && name[n] != 0; ++n)
        field[n] = name[n];
    // n is at most kNameSize - 1 here, so the terminator fits.
    field[n] = 0;
}

}  // namespace

CEnrollCSP::CEnrollCSP() : m_wszProvider{}, m_wszContainer{}, m_dwKeySpec(1), m_dwKeyType(0) {}

void CEnrollCSP::SetCSPName(const WCHAR* name) {
    CopyName(m_wszProvider, name);
}

void CEnrollCSP::SetContainerName(const WCHAR* name) {
    CopyName(m_wszContainer, name);
}

void CEnrollCSP::SetKeySpec(int keySpec) {
    // Other values leave the earlier choice in place; GenerateKeyPair relies on this when it
    // passes the key spec on as an algorithm.
    if (keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE)
        m_dwKeySpec = static_cast<DWORD>(keySpec);
}

void CEnrollCSP::SetKeyType(int keyType) {
    if (keyType >= 0 && keyType <= static_cast<int>(kKeyTypeSm2))
        m_dwKeyType = static_cast<DWORD>(keyType);
}

CWideText CEnrollCSP::CreateRequest(const WCHAR* subject) {
    static const WCHAR kEmpty[] = {0};
    if (subject == nullptr)
        subject = kEmpty;
    return m_dwKeyType == kKeyTypeSm2 ? CreateSM2Request(subject) : CreateRSARequest(subject);
}

CProvHandle CEnrollCSP::AcquireEnrollContext() {
    CProvHandle provider;
    // An existing container is opened first, because CRYPT_NEWKEYSET fails when the name is
    // already taken. The report below therefore carries the error of the creation attempt.
    if (CryptAcquireContextW(provider.put(), m_wszContainer, m_wszProvider, PROV_RSA_FULL, 0) ||
        CryptAcquireContextW(provider.put(), m_wszContainer, m_wszProvider, PROV_RSA_FULL,
                             CRYPT_NEWKEYSET))
        return provider;
    ReportSystemError("CryptAcquireContext failed");
    return CProvHandle();
}

CEnrollCSP::CRequestKey CEnrollCSP::MakeRequestKey() {
    CRequestKey made;
    made.provider = AcquireEnrollContext();
    if (made.provider)
        made.key = GenerateKeyPair(made.provider.get());
    return made;
}

CKeyHandle CEnrollCSP::GenerateKeyPair(HCRYPTPROV provider) {
    ALG_ID algId = m_dwKeySpec;  // AT_KEYEXCHANGE or AT_SIGNATURE for RSA
    DWORD flags = GenKeyFlags(m_dwKeyType == kKeyTypeRsa2048 ? 2048 : 1024);
    if (m_dwKeyType == kKeyTypeSm2) {
        algId = m_dwKeySpec == AT_KEYEXCHANGE ? CALG_SM2_KEYX : CALG_SM2_SIGN;
        flags = GenKeyFlags(256);
    } else if (m_dwKeyType == kKeyTypeRsa1024) {
        flags = GenKeyFlags(1024);
    }
    CKeyHandle key;
    if (!CryptGenKey(provider, algId, flags, key.put())) {
        ReportSystemError("CryptGenKey failed");
        return CKeyHandle();
    }
    // The caller must let go of this key before the provider context it was generated in.
    return key;
}

CWideText NewWideText(const char* text) {
    // Length -1 counts the terminator as well: "abc" gives 4 and empty text gives 1, so 0 means
    // failure.
    const int count = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (count <= 0)
        return CWideText();
    CWideText wide(static_cast<WCHAR*>(std::calloc(static_cast<size_t>(count), sizeof(WCHAR))));
    // A failed conversion ends as a null result, just as a failed allocation does.
    if (wide && MultiByteToWideChar(CP_ACP, 0, text, -1, wide.get(), count) != count)
        wide.reset();
    return wide;
}

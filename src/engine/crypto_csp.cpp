// CCryptoCSP: construction and release, the default provider context, and the lookups of the
// signer certificate (by serial number in "MY", or "ORVEN" for SM3) and of the issuer certificate
// (in "CA", "Root", then "Trust").
#include "engine/crypto_csp.h"

#include "engine/algorithms.h"
#include "engine/crypto_handles.h"
#include "engine/serial_number.h"
#include "report/error_report.h"

namespace {

constexpr WCHAR kDefaultContainer[] = L"fwewlvjulhqnafcsm";
constexpr const WCHAR* kIssuerStores[] = {L"CA", L"Root", L"Trust"};

// Folds the ASCII letters of text to lower case in place.
void FoldToLower(char* text) {
    for (char* p = text; *p != '\0'; ++p)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
}

}  // namespace

CCryptoCSP::CCryptoCSP() = default;

CCryptoCSP::~CCryptoCSP() = default;

BOOL CCryptoCSP::AcquireContext() {
    ReleaseContext();
    // The default container first; then the plug-in's own, each created when missing.
    const struct {
        const WCHAR* container;
        DWORD flags;
    } attempts[] = {
        {nullptr, 0},
        {nullptr, CRYPT_NEWKEYSET},
        {kDefaultContainer, 0},
        {kDefaultContainer, CRYPT_NEWKEYSET},
    };
    for (const auto& attempt : attempts) {
        if (CryptAcquireContextW(m_prov.put(), attempt.container, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                 attempt.flags))
            return TRUE;
        m_prov.release();  // a failed call leaves nothing to release
    }
    ReportSystemError("CryptAcquireContext failed", nullptr);
    return FALSE;
}

void CCryptoCSP::ReleaseContext() {
    m_prov.reset();
}

int CCryptoCSP::CSPGetSignerCert(const char* serial) {
    if (!m_prov) {
        ReportError("m_hCryptProv is NULL!", nullptr);
        return 0;
    }
    CStoreHandle store(
        CertOpenSystemStoreW(m_prov.get(), m_hashAlgid == CALG_SM3 ? L"ORVEN" : L"MY"));
    if (!store) {
        ReportSystemError("CertOpenSystemStore", nullptr);
        return 0;
    }
    FreeSignerCert();
    m_signerCert.reset(FindBySerialNumber(store.get(), serial != nullptr ? serial : ""));
    if (m_signerCert)
        return 1;
    ReportError("CSPGetSignerCert", "Signer cert not found!");
    return 0;
}

int CCryptoCSP::GetIssuerCert(char* serial) {
    if (serial == nullptr) {
        ReportError("Issuer Cert Serial Number is NULL!", nullptr);
        return 0;
    }
    FreeIssuerCert();
    for (const WCHAR* name : kIssuerStores) {
        CStoreHandle store(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                          CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_NO_CRYPT_RELEASE_FLAG, name));
        if (!store) {
            ReportSystemError("CertOpenStore", nullptr);
            return 0;
        }
        m_issuerCert.reset(GetIssuerCertFromStore(store.get(), serial));
        if (m_issuerCert)
            return 1;
    }
    return 0;
}

PCCERT_CONTEXT CCryptoCSP::GetIssuerCertFromStore(HCERTSTORE store, char* serial) {
    if (store == nullptr || serial == nullptr) {
        ReportError("GetIssuerCertFromStore", "The parameter(s) is invalid");
        return nullptr;
    }
    // The caller's text is folded in place as the store is searched (so IssuerCN reads back in
    // lower case), that is whenever the store holds a certificate. Serial number texts longer
    // than the 80 digits script can give are compared in full and so never match.
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
    if (first == nullptr) {
        ReportError("GetIssuerCertFromStore", "Issuer cert not found!");
        return nullptr;
    }
    CertFreeCertificateContext(first);
    FoldToLower(serial);
    if (PCCERT_CONTEXT found = FindBySerialNumber(store, serial))
        return found;
    ReportError("GetIssuerCertFromStore", "Issuer cert not found!");
    return nullptr;
}

void CCryptoCSP::FreeSignerCert() {
    m_signerCert.reset();
}

void CCryptoCSP::FreeIssuerCert() {
    m_issuerCert.reset();
}

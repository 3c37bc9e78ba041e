// ImportCert: hands the issued certificate to the CSP as the certificate of the key pair the
// request was made for (KP_CERTIFICATE). The certificate is not examined here: whether it
// belongs to the key is the CSP's judgement.
#include <cstdlib>

#include "enroll/enroll_csp.h"
#include "report/error_report.h"
#include "util/encodings.h"

namespace {

constexpr DWORD kKeyTypeSm2 = 2;

// The narrow (system ANSI code page) text of wide text, or nullptr for the empty text.
CMallocPtr<char> NarrowText(const WCHAR* text) {
    if (text == nullptr || text[0] == 0)
        return nullptr;
    const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return nullptr;
    CMallocPtr<char> narrow(static_cast<char*>(std::calloc(static_cast<size_t>(size), 1)));
    if (narrow &&
        WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.get(), size, nullptr, nullptr) != size)
        narrow.reset();
    return narrow;
}

}  // namespace

bool CEnrollCSP::ImportCert(const WCHAR* certificate) {
    CMallocPtr<char> text = NarrowText(certificate);
    BYTE* decoded = nullptr;
    int length = 0;
    // Text that is not base64 fails without a report: the last one stays what it was.
    if (b64decode(text.get(), &decoded, &length) != 0)
        return false;
    CMallocPtr<BYTE> der(decoded);

    // SM2 token providers open the container without a prompt under CRYPT_VERIFYCONTEXT; the RSA
    // container must exist already.
    const DWORD flags = m_dwKeyType == kKeyTypeSm2 ? CRYPT_VERIFYCONTEXT : 0;
    CProvHandle provider;
    if (!CryptAcquireContextW(provider.put(), m_wszContainer, m_wszProvider, PROV_RSA_FULL,
                              flags)) {
        ReportSystemError("CryptAcquireContext failed");
        return false;
    }
    CKeyHandle key;
    if (!CryptGetUserKey(provider.get(), m_dwKeySpec, key.put())) {
        ReportSystemError("CryptGetUserKey failed");
        return false;
    }
    if (!CryptSetKeyParam(key.get(), KP_CERTIFICATE, der.get(), 0)) {
        ReportSystemError("CryptSetKeyParam failed");
        return false;
    }
    return true;
}

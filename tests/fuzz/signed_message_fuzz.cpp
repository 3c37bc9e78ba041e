// PKCS#7 signed messages as VerifyPKCS7 hands them to CryptVerifyMessageSignature: the content
// and the signer certificate, with the size query first as the engine makes it.
#include <cstdint>
#include <vector>

#include "util/win32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CRYPT_VERIFY_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD length = 0;
    if (!CryptVerifyMessageSignature(&para, 0, data, static_cast<DWORD>(size), nullptr, &length,
                                     nullptr))
        return 0;
    std::vector<BYTE> content(size_t{length} + 1);
    PCCERT_CONTEXT signer = nullptr;
    CryptVerifyMessageSignature(&para, 0, data, static_cast<DWORD>(size), content.data(), &length,
                                &signer);
    if (signer != nullptr)
        CertFreeCertificateContext(signer);
    return 0;
}

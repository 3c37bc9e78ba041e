// PKCS#12 files as PFXImportCertStore reads them, with the password the seeds were made with and
// with none; keys stay in memory (PKCS12_NO_PERSIST_KEY) and go again after each run.
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "util/win32.h"

// The import reads the user database: a private one unless QUILLMARK_HOME names one.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char home[] = "/tmp/quillmark-fuzz-XXXXXX";
    const char* given = getenv("QUILLMARK_HOME");
    if ((given == nullptr || *given == '\0') && mkdtemp(home) != nullptr)
        setenv("QUILLMARK_HOME", home, 1);
    return 0;
}

namespace {

void DropKey(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return;
    std::vector<BYTE> block(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size))
        return;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, info->pwszContainerName, info->pwszProvName, PROV_RSA_FULL,
                         CRYPT_DELETEKEYSET);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CRYPT_DATA_BLOB pfx = {static_cast<DWORD>(size), const_cast<BYTE*>(data)};
    if (!PFXIsPFXBlob(&pfx))
        return 0;
    for (const WCHAR* password : {L"quill", L""}) {
        HCERTSTORE store =
            PFXImportCertStore(&pfx, password, CRYPT_EXPORTABLE | PKCS12_NO_PERSIST_KEY);
        if (store == nullptr)
            continue;
        PCCERT_CONTEXT cert = nullptr;
        while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr)
            DropKey(cert);
        CertCloseStore(store, 0);
    }
    return 0;
}

// X.500 names as CertNameToStrW renders them, in each form the plug-in and quillcert ask for,
// through the size query and into a buffer of that size.
#include <cstdint>
#include <vector>

#include "util/win32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CERT_NAME_BLOB name = {static_cast<DWORD>(size), const_cast<BYTE*>(data)};
    for (DWORD type : {CERT_SIMPLE_NAME_STR, CERT_OID_NAME_STR, CERT_X500_NAME_STR,
                       CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG}) {
        DWORD n = CertNameToStrW(X509_ASN_ENCODING, &name, type, nullptr, 0);
        std::vector<WCHAR> text(n == 0 ? 1 : n);
        CertNameToStrW(X509_ASN_ENCODING, &name, type, text.data(), n);
        std::vector<WCHAR> shortBuffer(n > 1 ? n / 2 : 1);
        CertNameToStrW(X509_ASN_ENCODING, &name, type, shortBuffer.data(),
                       static_cast<DWORD>(shortBuffer.size()));
    }
    return 0;
}

// Key blobs (PUBLICKEYBLOB, PRIVATEKEYBLOB) imported into a verification context of each
// software provider; what imports is exported again.
#include <cstdint>
#include <vector>

#include "util/win32.h"

// Imports the input as a key blob into a fresh context of each provider in turn, then asks for the
// length and the bytes of both blob types. A provider that can't be acquired is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const WCHAR* provider :
         {MS_ENHANCED_PROV_W, L"Quillmark SM2 Cryptographic Service Provider"}) {
        HCRYPTPROV prov = 0;
        if (!CryptAcquireContextW(&prov, nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
            continue;
        HCRYPTKEY key = 0;
        if (CryptImportKey(prov, data, static_cast<DWORD>(size), 0, CRYPT_EXPORTABLE, &key)) {
            for (DWORD type : {PUBLICKEYBLOB, PRIVATEKEYBLOB}) {
                DWORD length = 0;
                // A key that came from a PUBLICKEYBLOB has no private half, so one type can fail
                // here while the other goes on.
                if (CryptExportKey(key, 0, type, 0, nullptr, &length)) {
                    std::vector<BYTE> blob(length);
                    CryptExportKey(key, 0, type, 0, blob.data(), &length);
                }
            }
            CryptDestroyKey(key);
        }
        CryptReleaseContext(prov, 0);
    }
    return 0;
}

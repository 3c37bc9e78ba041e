// The key-provider property of a certificate (CERT_KEY_PROV_INFO_PROP_ID: which provider and
// container hold its private key), read in one place for the engine, the tools, the tests and the
// benchmarks. The property comes as one block, the CRYPT_KEY_PROV_INFO first and the texts it
// points to after it, so the block must stay where it was read.
#pragma once

#include <vector>

#include "util/size_query.h"
#include "util/win32.h"

enum class KeyProvRead {
    kRead,        // the block is in the buffer
    kNoProperty,  // the certificate has none, or the call failed: see the thread's last error
    kNoMemory,    // the buffer could not grow
};

// Reads the property with the two-call protocol into a buffer that reserve(size) makes room for,
// returning where the block starts (nullptr when it cannot): a growing scratch buffer, a vector,
// a malloc'ed block alike.
template <typename Reserve>
KeyProvRead ReadKeyProvInfo(PCCERT_CONTEXT cert, Reserve&& reserve) {
    DWORD size = 0;
    switch (CallSized(
        [cert](void* out, DWORD* n) {
            return CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, out, n);
        },
        reserve, &size)) {
        case SizedCall::kDone:
            return KeyProvRead::kRead;
        case SizedCall::kNoRoom:
            return KeyProvRead::kNoMemory;
        default:
            return KeyProvRead::kNoProperty;
    }
}

// The property as a byte block, empty when the certificate has none.
inline std::vector<BYTE> KeyProvInfoBlock(PCCERT_CONTEXT cert) {
    std::vector<BYTE> block;
    if (ReadKeyProvInfo(cert, [&block](DWORD size) -> void* {
            block.resize(size);
            return block.data();
        }) != KeyProvRead::kRead)
        block.clear();
    return block;
}

// The CRYPT_KEY_PROV_INFO at the start of a block read above.
inline const CRYPT_KEY_PROV_INFO* KeyProvInfoOf(const std::vector<BYTE>& block) {
    return block.size() >= sizeof(CRYPT_KEY_PROV_INFO)
               ? reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data())
               : nullptr;
}

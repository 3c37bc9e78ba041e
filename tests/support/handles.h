// The project's handle owners (src/engine/crypto_handles.h) for tests, with out() as the tests
// name the slot an acquiring call fills.
#pragma once

#include "engine/crypto_handles.h"

namespace support {

template <typename Traits>
class Owner : public CUniqueHandle<Traits> {
  public:
    using CUniqueHandle<Traits>::CUniqueHandle;
    // Releases what is held and hands out the slot for the call's out-parameter.
    typename Traits::Handle* out() { return this->put(); }
};

using Prov = Owner<CProvTraits>;
using Key = Owner<CKeyTraits>;
using Hash = Owner<CHashTraits>;
using Store = Owner<CStoreTraits>;
using Cert = Owner<CCertTraits>;

// A certificate context of DER bytes, owned.
inline Cert CertOf(const unsigned char* der, size_t size) {
    return Cert(CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(size)));
}

}  // namespace support

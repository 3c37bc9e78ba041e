// The project's handle owners (src/engine/crypto_handles.h) for tests, with out() as the tests
// name the slot an acquiring call fills.
#pragma once

#include <type_traits>

#include "engine/crypto_handles.h"

namespace support {

template <typename Traits>
class Owner : public CUniqueHandle<Traits> {
  public:
    using CUniqueHandle<Traits>::CUniqueHandle;
    // Releases what is held and hands out the slot for the call's out-parameter.
    typename Traits::Handle* out() { return this->put(); }
    // The members of a certificate context.
    template <typename H = typename Traits::Handle>
    std::enable_if_t<std::is_pointer_v<H>, H> operator->() const {
        return this->get();
    }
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

// The providers CryptAcquireContext can name: the built-in software providers, then the vendor
// providers of the USB-key configuration (provider_pkcs11.h).
#include <strings.h>

#include "provider_pkcs11.h"
#include "provider_soft.h"

namespace quill::posix {
namespace {

const std::vector<CspProvider*>& Providers() {
    static SoftProvider enhanced({MS_ENHANCED_PROV_A, 0x200, false, "MY"}, RsaAlgorithm());
    static SoftProvider sm2({"Quillmark SM2 Cryptographic Service Provider", 0x100, true, "ORVEN"},
                            Sm2Algorithm());
    static const std::vector<CspProvider*> providers{&enhanced, &sm2};
    return providers;
}

}  // namespace

CspProvider* FindProvider(const std::string& name) {
    for (CspProvider* provider : Providers())
        if (strcasecmp(provider->Name(), name.c_str()) == 0)
            return provider;
    return FindVendorProvider(name);
}

std::vector<std::pair<std::string, DWORD>> ProviderList() {
    std::vector<std::pair<std::string, DWORD>> list;
    for (CspProvider* provider : Providers())
        list.emplace_back(provider->Name(), provider->Type());
    for (const VendorProviderConfig& vendor : VendorProviders())
        if (FindProvider(vendor.name) == FindVendorProvider(vendor.name))
            list.emplace_back(vendor.name, static_cast<DWORD>(PROV_RSA_FULL));
    return list;
}

CspProvider* DefaultProvider(DWORD provType) {
    return provType == PROV_RSA_FULL ? Providers().front() : nullptr;
}

}  // namespace quill::posix

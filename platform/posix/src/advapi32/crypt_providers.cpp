// The providers CryptAcquireContext can name: the built-in software providers, then the vendor
// providers of the USB-key configuration (provider_pkcs11.h).
#include <strings.h>

#include "provider_pkcs11.h"
#include "provider_soft.h"

namespace quill::posix {
namespace {

// In the order Windows lists registered providers: by name. The names of Microsoft's RSA
// providers, which pages and provider XML may give, are one provider here, as they are one
// implementation on Windows: one set of key containers, each name with its own type, default key
// size and hashes (Base: 512-bit keys; Base, Strong and SChannel: no SHA-256).
const std::vector<CspProvider*>& Providers() {
    static SoftProvider base(
        {MS_DEF_PROV_A, 0x200, false, "MY", PROV_RSA_FULL, MS_ENHANCED_PROV_A, 512, false},
        RsaAlgorithm());
    static SoftProvider enhanced({MS_ENHANCED_PROV_A, 0x200, false, "MY"}, RsaAlgorithm());
    static SoftProvider aes(
        {MS_ENH_RSA_AES_PROV_A, 0x200, false, "MY", PROV_RSA_AES, MS_ENHANCED_PROV_A, 0, true},
        RsaAlgorithm());
    static SoftProvider schannel({MS_DEF_RSA_SCHANNEL_PROV_A, 0x200, false, "MY", PROV_RSA_SCHANNEL,
                                  MS_ENHANCED_PROV_A, 0, false},
                                 RsaAlgorithm());
    static SoftProvider strong(
        {MS_STRONG_PROV_A, 0x200, false, "MY", PROV_RSA_FULL, MS_ENHANCED_PROV_A, 0, false},
        RsaAlgorithm());
    static SoftProvider sm2({"Quillmark SM2 Cryptographic Service Provider", 0x100, true, "ORVEN"},
                            Sm2Algorithm());
    static const std::vector<CspProvider*> providers{&base,     &enhanced, &aes,
                                                     &schannel, &strong,   &sm2};
    return providers;
}

CspProvider* BuiltIn(const char* name) {
    for (CspProvider* provider : Providers())
        if (strcasecmp(provider->Name(), name) == 0)
            return provider;
    return nullptr;
}

}  // namespace

CspProvider* FindProvider(const std::string& name) {
    if (CspProvider* provider = BuiltIn(name.c_str()))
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
    switch (provType) {
        case PROV_RSA_FULL:
            return BuiltIn(MS_ENHANCED_PROV_A);
        case PROV_RSA_AES:
            return BuiltIn(MS_ENH_RSA_AES_PROV_A);
        case PROV_RSA_SCHANNEL:
            return BuiltIn(MS_DEF_RSA_SCHANNEL_PROV_A);
        default:
            return nullptr;
    }
}

}  // namespace quill::posix

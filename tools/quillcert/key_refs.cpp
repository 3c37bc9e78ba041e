/*
 * Walks from installed providers to their key containers, and from certificates back to the
 * container each one names. SoftwareContainers goes through Providers, drops token providers and
 * aliases, and pairs each remaining provider with what ContainerNames returns. CertificatesUsing
 * goes the other way: it reads every certificate in the known stores through ContainerOf and keeps
 * those whose provider and container name both match. Container names are narrow strings here and
 * are widened again for DeleteContainer. Nothing is cached, so each call sees the providers and
 * stores as they are at that moment.
 */
#include "key_refs.h"

#include <cwchar>

#include "cert_text.h"
#include "cli.h"
#include "stores.h"

namespace quillcert {

constexpr DWORD kImplRemovable = 8;  // CRYPT_IMPL_REMOVABLE

std::vector<std::pair<std::wstring, DWORD>> Providers() {
    std::vector<std::pair<std::wstring, DWORD>> out;
    for (DWORD i = 0;; ++i) {
        DWORD type = 0, size = 0;
        if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size))
            break;
        // The size is in bytes. With two-byte characters, a five-letter name needs 12 bytes with
        // its terminator, which gives 7 characters here; the resize below cuts it back to 5, so
        // comparisons see no trailing nulls.
        std::wstring name(size / sizeof(WCHAR) + 1, L'\0');
        if (!CryptEnumProvidersW(i, nullptr, 0, &type, &name[0], &size))
            break;
        name.resize(wcslen(name.c_str()));
        out.emplace_back(name, type);
    }
    return out;
}

bool IsTokenProvider(HCRYPTPROV prov) {
    DWORD impl = 0, size = sizeof impl;
    return CryptGetProvParam(prov, PP_IMPTYPE, reinterpret_cast<BYTE*>(&impl), &size, 0) &&
           (impl & (CRYPT_IMPL_HARDWARE | kImplRemovable)) != 0;
}

std::vector<std::string> ContainerNames(HCRYPTPROV prov) {
    std::vector<std::string> names;
    DWORD size = 0;
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST))
        return names;
    // The first query gives the room the longest name needs, so one buffer serves every pass. The
    // extra byte holds a terminator even when a name fills the rest.
    std::vector<BYTE> buffer(size + 1);
    // CRYPT_FIRST restarts the enumeration; 0 on later passes moves it on. Keeping the flag would
    // return the first name forever.
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        // The call overwrites the length, so each pass must offer the full size again.
        DWORD length = size;
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, buffer.data(), &length, flags))
            break;
        buffer[size] = 0;
        names.emplace_back(reinterpret_cast<const char*>(buffer.data()));
    }
    return names;
}

bool ContainerOf(PCCERT_CONTEXT cert, Container* out) {
    std::vector<BYTE> block = KeyProvInfo(cert);
    if (block.empty())
        return false;
    // The strings of this structure lie in the block, so they are copied out before it goes.
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    if (info->pwszContainerName == nullptr || info->pwszProvName == nullptr)
        return false;
    out->provider = info->pwszProvName;
    out->type = info->dwProvType != 0 ? info->dwProvType : PROV_RSA_FULL;
    out->name = Narrow(info->pwszContainerName);
    return true;
}

std::vector<CertUse> CertificatesUsing(const Container& c) {
    std::vector<CertUse> uses;
    for (const char* store : kKnownStores) {
        CStoreHandle h(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                                     Wide(store).c_str()));
        if (!h)
            continue;
        PCCERT_CONTEXT cert = nullptr;
        // Each call frees the certificate passed in, so a match must copy what it keeps, and
        // running to null leaves none to free.
        while ((cert = CertEnumCertificatesInStore(h.get(), cert)) != nullptr) {
            Container other;
            if (ContainerOf(cert, &other) && other.name == c.name && other.provider == c.provider)
                uses.push_back({store, SerialText(cert), Subject(cert),
                                std::vector<BYTE>(cert->pbCertEncoded,
                                                  cert->pbCertEncoded + cert->cbCertEncoded)});
        }
    }
    return uses;
}

bool IsTokenProvider(const std::wstring& provider, DWORD type) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, provider.c_str(), type,
                              CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return false;
    bool token = IsTokenProvider(prov);
    CryptReleaseContext(prov, 0);
    return token;
}

// Microsoft's other RSA provider names: the Enhanced provider's containers under another name
// (one implementation, one set of containers), so they are listed once, under that name.
bool SharesTheEnhancedContainers(const std::wstring& name) {
    for (const WCHAR* alias :
         {MS_DEF_PROV_W, MS_STRONG_PROV_W, MS_ENH_RSA_AES_PROV_W, MS_DEF_RSA_SCHANNEL_PROV_W})
        if (name == alias)
            return true;
    return false;
}

std::vector<Container> SoftwareContainers() {
    std::vector<Container> out;
    for (const auto& p : Providers()) {
        if (SharesTheEnhancedContainers(p.first))
            continue;
        HCRYPTPROV prov = 0;
        if (!CryptAcquireContextW(&prov, nullptr, p.first.c_str(), p.second,
                                  CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
            continue;
        if (!IsTokenProvider(prov))
            for (const std::string& name : ContainerNames(prov))
                out.push_back({p.first, p.second, name});
        CryptReleaseContext(prov, 0);
    }
    return out;
}

bool DeleteContainer(const Container& c) {
    HCRYPTPROV gone = 0;
    // With CRYPT_DELETEKEYSET no usable handle comes back, so there is nothing to release.
    return CryptAcquireContextW(&gone, Wide(c.name).c_str(), c.provider.c_str(), c.type,
                                CRYPT_DELETEKEYSET) != FALSE;
}

}  // namespace quillcert

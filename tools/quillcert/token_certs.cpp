// quillcert add-token-certs: the certificates on the USB keys present now, into "MY", each with a
// key-provider property naming its key's provider and container, as a smart-card certificate
// propagation service registers them. Only CryptoAPI: the token providers (those that report
// a hardware or removable implementation) list their containers, and each container's key
// carries its certificate (KP_CERTIFICATE).
#include <cstdio>
#include <cwchar>

#include "cert_text.h"
#include "commands.h"
#include "key_refs.h"
#include "stores.h"
#include "util/encodings.h"
#include "util/size_query.h"

namespace quillcert {
namespace {

// The certificate of a container's key and the key spec it was found under; false without one.
bool CertificateOf(const std::wstring& provider, DWORD type, const std::string& container,
                   std::vector<BYTE>* der, DWORD* keySpec) {
    CProvHandle prov;
    // CRYPT_SILENT: reading a certificate must never ask for a PIN.
    if (!CryptAcquireContextW(prov.put(), Wide(container).c_str(), provider.c_str(), type,
                              CRYPT_SILENT))
        return false;
    for (DWORD spec : {DWORD(AT_KEYEXCHANGE), DWORD(AT_SIGNATURE)}) {
        CKeyHandle key;
        if (!CryptGetUserKey(prov.get(), spec, key.put()))
            continue;
        const SizedCall read = CallSizedBytes(
            [&](void* out, DWORD* size) {
                return CryptGetKeyParam(key.get(), KP_CERTIFICATE, static_cast<BYTE*>(out), size,
                                        0);
            },
            der);
        if (read != SizedCall::kDone || der->empty())
            continue;
        *keySpec = spec;
        return true;
    }
    return false;
}

}  // namespace

int AddTokenCerts(const Args& args) {
    std::string only = args.Get("--provider");
    int code = kExitOk;
    std::string storeName;
    CStoreHandle store = OpenStore("MY", false, &code, &storeName);
    if (!store)
        return code;
    size_t added = 0, providers = 0;
    for (const auto& [provider, type] : Providers()) {
        if (!only.empty() && compareNoCase(Narrow(provider.c_str()).c_str(), only.c_str()) != 0)
            continue;
        CProvHandle prov;
        if (!CryptAcquireContextW(prov.put(), nullptr, provider.c_str(), type,
                                  CRYPT_VERIFYCONTEXT)) {
            if (!only.empty())
                return Fail(kExitFailed,
                            "the provider " + Narrow(provider.c_str()) + " cannot be opened");
            continue;
        }
        if (only.empty() && !IsTokenProvider(prov.get()))
            continue;
        ++providers;
        for (const std::string& container : ContainerNames(prov.get())) {
            std::vector<BYTE> der;
            DWORD keySpec = 0;
            if (!CertificateOf(provider, type, container, &der, &keySpec))
                continue;
            CCertContext cert;
            if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                                  static_cast<DWORD>(der.size()),
                                                  CERT_STORE_ADD_REPLACE_EXISTING, cert.put()))
                return Fail(kExitFailed, "the certificate of " + container + " cannot be added",
                            DatabaseNote());
            std::wstring wideContainer = Wide(container);
            CRYPT_KEY_PROV_INFO info = {};
            info.pwszContainerName = &wideContainer[0];
            info.pwszProvName = const_cast<LPWSTR>(provider.c_str());
            info.dwProvType = type;
            info.dwKeySpec = keySpec;
            if (!CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0,
                                                   &info))
                return Fail(kExitFailed, "the key of " + container + " cannot be recorded",
                            DatabaseNote());
            printf("added %s %s (%s/%s)\n", SerialText(cert.get()).c_str(),
                   Subject(cert.get()).c_str(), Narrow(provider.c_str()).c_str(),
                   container.c_str());
            ++added;
        }
    }
    if (!only.empty() && providers == 0)
        return Say(kExitNotFound, "no provider " + only);
    if (added == 0)
        printf("no certificates on the USB keys present\n");
    return kExitOk;
}

}  // namespace quillcert

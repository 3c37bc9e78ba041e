// Vendor providers: the names pages give USB-key providers, each mapped to a PKCS#11 module that
// p11-kit knows (its module configuration, as OpenSC and the key makers install it).
//
//   Configuration: ukey-providers.conf in /etc/quillmark, then in QUILLMARK_HOME; one
//   `provider name = module` a line, `#` starts a comment line. A later line for the same name
//   (compared ignoring ASCII case) replaces an earlier one, so the user's file wins. `module` is a
//   p11-kit module name (`softhsm2`, `opensc-pkcs11`), or a PKCS#11 URI naming one with its
//   module-name attribute and narrowing the provider to the tokens it matches
//   (`pkcs11:token=Work?module-name=opensc-pkcs11`).
//   Loading: through libp11-kit only, never from a path; each module once per process, at the
//   first acquire of a provider naming it, and kept until the process ends. Every call into a
//   module goes through its Pkcs11Calls (pkcs11_calls.h), bounded in time.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "pkcs11_calls.h"
#include "windows.h"

namespace quill::posix {

struct VendorProviderConfig {
    std::string name;    // as pages write it in the vendor XML
    std::string module;  // p11-kit module name
    std::string uri;     // the PKCS#11 URI the tokens must match; empty for every token
};

// The vendor providers of both configuration files, in order of first appearance. Read once per
// process.
const std::vector<VendorProviderConfig>& VendorProviders();

// One file's lines; malformed lines go to the debugger output and are skipped. `where` names the
// file in those reports.
std::vector<VendorProviderConfig> ParseVendorProviders(const std::string& text,
                                                       const std::string& where);

// The calls into the p11-kit module `name`, initialized. ERROR_SUCCESS;
// NTE_PROV_DLL_NOT_FOUND when p11-kit knows no such module or cannot load it;
// NTE_PROVIDER_DLL_FAIL when its C_Initialize fails (or does not return in time). A module that
// failed is tried again at the next call; one that loaded is never loaded again.
DWORD LoadPkcs11Module(const std::string& name, Pkcs11Calls** module);

}  // namespace quill::posix

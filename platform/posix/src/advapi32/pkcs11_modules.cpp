// The vendor provider configuration and the PKCS#11 modules behind it, loaded through p11-kit.
#include "pkcs11_modules.h"

#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "home_folder.h"
#include "user_db.h"

namespace quill::posix {
namespace {

// Provider URIs name tokens and their module.
constexpr auto kUriKinds =
    static_cast<P11KitUriType>(P11_KIT_URI_FOR_TOKEN | P11_KIT_URI_FOR_MODULE);

constexpr char kFileName[] = "ukey-providers.conf";
constexpr char kSystemFolder[] = "/etc/quillmark";
// The files are a few lines; anything much larger is not a configuration.
constexpr size_t kMaxFileSize = 64 * 1024;
// The vendor list keeps names of at most 254 characters; longer ones could never be named.
constexpr size_t kMaxNameLength = 254;

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

void Report(const std::string& where, size_t line, const char* why) {
    std::string text = where + ":" + std::to_string(line) + ": " + why;
    OutputDebugStringA(text.c_str());
}

struct UriFree {
    void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};

// The module a URI names, or "" when it names none or is not a URI.
std::string ModuleOfUri(const std::string& text) {
    std::unique_ptr<P11KitUri, UriFree> uri(p11_kit_uri_new());
    if (!uri || p11_kit_uri_parse(text.c_str(), kUriKinds, uri.get()) != P11_KIT_URI_OK)
        return {};
    const char* module = p11_kit_uri_get_module_name(uri.get());
    return module != nullptr ? module : "";
}

// The file's text, when it is there and passes the checks of the home's files (home_folder.h):
// which module a provider name loads decides what gets the user's PIN. A refused file is named,
// with the fix, on standard error.
bool ReadFile(const std::string& path, std::string* text) {
    std::string problem;
    ConfigFile read = ReadConfigFile(path, kMaxFileSize, text, &problem);
    if (read == ConfigFile::kRefused) {
        std::fprintf(stderr, "quillmark: %s\n", problem.c_str());
        std::fflush(stderr);
    }
    return read == ConfigFile::kRead;
}

void Merge(std::vector<VendorProviderConfig>* all, std::vector<VendorProviderConfig> more) {
    for (VendorProviderConfig& entry : more) {
        bool replaced = false;
        for (VendorProviderConfig& known : *all) {
            if (strcasecmp(known.name.c_str(), entry.name.c_str()) == 0) {
                known = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            all->push_back(std::move(entry));
    }
}

std::vector<VendorProviderConfig> ReadConfiguration() {
    std::vector<VendorProviderConfig> all;
    std::string home = UserDbPath();
    size_t slash = home.find_last_of('/');
    home = slash == std::string::npos ? "." : home.substr(0, slash);
    for (const std::string& folder : {std::string(kSystemFolder), home}) {
        std::string path = folder + "/" + kFileName;
        std::string text;
        if (ReadFile(path, &text))
            Merge(&all, ParseVendorProviders(text, path));
    }
    return all;
}

// A loaded module: the list p11-kit gave (kept until the process ends), the one we use and the
// bounded calls into it.
struct LoadedModule {
    CK_FUNCTION_LIST** list = nullptr;
    CK_FUNCTION_LIST* module = nullptr;
    std::unique_ptr<Pkcs11Calls> calls;
    bool initialized = false;
};

// Modules stay loaded and initialized until the process ends: finalizing them from a static
// destructor would run after OpenSSL's own exit handler in some, which crashes SoftHSM2.
class ModuleTable {
  public:
    DWORD Load(const std::string& name, Pkcs11Calls** out) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = modules_.find(name);
        if (found == modules_.end()) {
            // p11-kit loads every module of its configuration; the list keeps them alive, and
            // only the one asked for is initialized.
            CK_FUNCTION_LIST** list = p11_kit_modules_load(nullptr, 0);
            if (list == nullptr) {
                OutputDebugStringA(("p11-kit: " + std::string(p11_kit_message())).c_str());
                return NTE_PROV_DLL_NOT_FOUND;
            }
            CK_FUNCTION_LIST* module = p11_kit_module_for_name(list, name.c_str());
            if (module == nullptr) {
                p11_kit_modules_release(list);
                OutputDebugStringA(("p11-kit knows no module " + name).c_str());
                return NTE_PROV_DLL_NOT_FOUND;
            }
            found = modules_
                        .emplace(name, LoadedModule{list, module,
                                                    std::make_unique<Pkcs11Calls>(module), false})
                        .first;
        }
        LoadedModule& loaded = found->second;
        if (!loaded.initialized) {
            CK_RV rv = loaded.calls->Initialize();
            if (rv != CKR_OK) {
                OutputDebugStringA(
                    (name + ": C_Initialize failed, " + p11_kit_strerror(rv)).c_str());
                return NTE_PROVIDER_DLL_FAIL;
            }
            loaded.initialized = true;
        }
        *out = loaded.calls.get();
        return ERROR_SUCCESS;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, LoadedModule> modules_;
};

}  // namespace

std::vector<VendorProviderConfig> ParseVendorProviders(const std::string& text,
                                                       const std::string& where) {
    std::vector<VendorProviderConfig> out;
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            Report(where, number, "expected `provider name = module`");
            continue;
        }
        VendorProviderConfig entry;
        entry.name = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        if (entry.name.empty() || value.empty()) {
            Report(where, number, "expected `provider name = module`");
            continue;
        }
        if (entry.name.size() > kMaxNameLength) {
            Report(where, number, "provider name longer than 254 characters");
            continue;
        }
        if (value.compare(0, 7, "pkcs11:") == 0) {
            entry.module = ModuleOfUri(value);
            if (entry.module.empty()) {
                Report(where, number, "a PKCS#11 URI with a module-name attribute expected");
                continue;
            }
            entry.uri = value;
        } else {
            entry.module = value;
        }
        Merge(&out, {entry});
    }
    return out;
}

const std::vector<VendorProviderConfig>& VendorProviders() {
    static const std::vector<VendorProviderConfig> providers = ReadConfiguration();
    return providers;
}

DWORD LoadPkcs11Module(const std::string& name, Pkcs11Calls** module) {
    // Never destroyed: the modules it holds stay loaded until the process ends.
    static ModuleTable* const table = new ModuleTable;
    return table->Load(name, module);
}

}  // namespace quill::posix

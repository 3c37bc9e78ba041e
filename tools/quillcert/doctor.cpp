// quillcert doctor: runs every check, prints one line each (or JSON), and exits with the worst.
// The checks that only CryptoAPI and the module answer are here; the system's own are in
// doctor_posix.cpp and doctor_win32.cpp.
#include "doctor.h"

#include <cstdio>

#include "bridge/json.h"
#include "bridge/origins.h"
#include "browser/browser.h"
#include "cert_text.h"
#include "commands.h"
#include "key_refs.h"
#include "quillhost/system.h"
#include "stores.h"
#include "util/win32_devices.h"

#ifndef QUILL_VERSION
// The fallback for a build that does not define the version itself. It appears only in the JSON
// report; the version in the "module" line is the module's own answer.
#define QUILL_VERSION "unknown"
#endif

namespace quillcert {
namespace doctor {
namespace {

// Handed to Browser::New to make the instance whose object is then asked for getVersion.
const char kMime[] = "application/x-vnd-velt-quillmark-orven";

// The module beside quillcert, as the hosts and the bridge find it: loaded, started, and asked
// for its version by an instance, as a page would.
void CheckModule(Lines* out) {
    // The path is built from the folder of the running program, not from the current directory, so
    // the result does not depend on where quillcert is started.
    std::string path = quill::host::ExecutableDir() + quill::host::kPathSeparators[0] +
                       quill::host::kModuleFileName;
    // Tested before loading, so that an absent file gets its own message and not a loader error.
    if (!quill::host::FileExists(path)) {
        out->push_back(Failure("module", path + " is missing",
                               "reinstall Quillmark: the module belongs beside quillcert"));
        return;
    }
    quill::browser::Browser browser;
    // The order matters: Start runs only after Load has succeeded, and either failure is described
    // by browser.error().
    if (!browser.Load(quill::host::SystemPath(path)) || browser.Start() != NPERR_NO_ERROR) {
        out->push_back(Failure("module", path + " does not load: " + browser.error(),
                               "reinstall Quillmark; if that does not help, report this line"));
        return;
    }
    // Stays empty when there is no instance, no scriptable object, or the call fails, so one test
    // below covers all three.
    std::string version;
    if (quill::browser::Instance* instance = browser.New(kMime)) {
        if (NPObject* object = instance->GetScriptableObject()) {
            quill::browser::Variant result;
            if (browser.Invoke(instance, object, "getVersion", {}, &result))
                version = result.str();
            // The object belongs to the instance, so its reference is given back before the
            // instance is destroyed.
            quill::browser::ReleaseObject(object);
        }
        browser.Destroy(instance);
    }
    if (version.empty()) {
        out->push_back(Failure("module", path + " loads but its object does not answer",
                               "reinstall Quillmark; if that does not help, report this line"));
        return;
    }
    out->push_back(Ok("module", path + ", version " + version));
}

// Each store the plug-in reads opens and lists; a certificate that names a key container that
// is gone cannot sign.
void CheckStores(Lines* out) {
    // Both gather text across all stores. For a store named MY with two certificates, counts gains
    // "MY 2"; lost gains the serial number and store of each certificate without its key.
    std::string counts, lost;
    for (const char* name : kKnownStores) {
        CStoreHandle h(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                                     Wide(name).c_str()));
        // The first store that does not open ends the check: later stores are not tried, and
        // neither the "readable" line nor the "keys" warning is written.
        if (!h) {
            std::string db = DatabaseNote();
            out->push_back(Failure("stores",
                                   std::string("the store ") + name +
                                       " cannot be opened: " + SystemMessage(GetLastError()) +
                                       (db.empty() ? "" : " (" + db + ")"),
                                   "check that the Quillmark folder is yours and not full; "
                                   "restore the database from a backup if it is damaged"));
            return;
        }
        int n = 0;
        PCCERT_CONTEXT cert = nullptr;
        // Each call frees the context passed in and the last one returns null, so nothing is left
        // to free when the loop runs to its end. Leaving it early would require freeing cert.
        while ((cert = CertEnumCertificatesInStore(h.get(), cert)) != nullptr) {
            ++n;
            std::vector<BYTE> block = KeyProvInfo(cert);
            if (block.empty())
                continue;
            // info points into block, so block has to live as long as info is used.
            const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
            HCRYPTPROV prov = 0;
            // CRYPT_SILENT: a check-up never asks for a PIN.
            if (CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName,
                                     info->dwProvType, CRYPT_SILENT)) {
                CryptReleaseContext(prov, 0);
            } else if (GetLastError() == static_cast<DWORD>(NTE_BAD_KEYSET)) {
                // Only NTE_BAD_KEYSET counts as a lost key. Other errors, such as a provider that
                // would need to ask the user something, do not prove that the container is gone
                // and add nothing here.
                lost += (lost.empty() ? "" : ", ") + SerialText(cert) + " in " + name;
            }
        }
        counts += (counts.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(n);
    }
    out->push_back(Ok("stores", "readable: " + counts));
    if (!lost.empty())
        out->push_back(Warning("keys", "certificates whose key container is gone: " + lost,
                               "delete them (quillcert delete --store NAME --serial HEX) and "
                               "import them again with their keys"));
}

// Every line of every allow-list is an origin the bridge serves; an empty list allows nothing.
void CheckAllowLists(Lines* out) {
    // Counted over all files together, so an origin listed in both the administrator's and the
    // user's file counts twice.
    size_t valid = 0;
    // Set by a refused file or a bad line in any file. It suppresses the closing summary, so a
    // failure is never followed by an "ok" for the same check.
    bool failed = false;
    for (const std::string& path : AllowListPaths()) {
        std::string text, problem;
        ListFile read = ReadAllowList(path, &text, &problem);
        if (read == ListFile::kMissing)
            continue;
        if (read == ListFile::kRefused) {
            failed = true;
            // The layer's reason says what to run.
            out->push_back(Failure("allow-list", "the bridge does not read " + path, problem));
            continue;
        }
        std::string bad;
        for (const quill::bridge::ListEntry& entry : quill::bridge::ListEntries(text)) {
            if (quill::bridge::CanonicalOrigin(entry.text).empty())
                bad += (bad.empty() ? "" : ", ") + std::string("line ") +
                       std::to_string(entry.line) + " \"" + entry.text + "\"";
            else
                ++valid;
        }
        failed = failed || !bad.empty();
        if (!bad.empty())
            out->push_back(Failure("allow-list", path + ": not an origin the bridge serves: " + bad,
                                   "correct or remove the line in " + path +
                                       ": an origin is https://host or https://host:port, with "
                                       "no path (quillcert origins add checks what it writes)"));
    }
    if (failed)
        return;
    if (valid == 0)
        out->push_back(
            Warning("allow-list", "no site is allowed to use Quillmark yet",
                    "allow your bank's site: quillcert origins add https://bank.example"));
    else
        out->push_back(Ok("allow-list", std::to_string(valid) + " origin" +
                                            (valid == 1 ? "" : "s") + " allowed"));
}

// The USB-key providers (PKCS#11 modules registered with p11-kit, on Windows the vendors' CSPs),
// each with the keys on its tokens present now.
void CheckTokenProviders(Lines* out) {
    std::string found;
    // CRYPT_VERIFYCONTEXT opens the provider without any key container, and CRYPT_SILENT keeps it
    // from prompting. A provider that cannot be opened this way is left out of the list.
    for (const auto& [name, type] : Providers()) {
        HCRYPTPROV prov = 0;
        if (!CryptAcquireContextW(&prov, nullptr, name.c_str(), type,
                                  CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
            continue;
        if (IsTokenProvider(prov)) {
            size_t keys = ContainerNames(prov).size();
            found += (found.empty() ? "" : ", ") + Narrow(name.c_str()) + " (" +
                     std::to_string(keys) + " key" + (keys == 1 ? "" : "s") + " present)";
        }
        CryptReleaseContext(prov, 0);
    }
    // Always "ok", since working without a USB key is a normal installation.
    out->push_back(Ok("USB-key providers", found.empty() ? "none registered" : found));
}

// The USB tokens that show themselves as CD-ROM drives.
void CheckTokenDevices(Lines* out) {
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CDROM, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // This call reports failure with INVALID_HANDLE_VALUE, not with null.
    if (set == INVALID_HANDLE_VALUE) {
        out->push_back(
            Warning("token devices",
                    "the CD-ROM devices cannot be listed: " + SystemMessage(GetLastError()),
                    "plug the token in again; on Linux check that /sys is mounted"));
        return;
    }
    int n = 0;
    SP_DEVICE_INTERFACE_DATA data;
    for (DWORD i = 0;; ++i) {
        // The structure is cleared on every turn, and cbSize must be set before the call or the
        // enumeration refuses it. The loop ends at the first index that yields nothing, and n is
        // then the number of drives.
        data = SP_DEVICE_INTERFACE_DATA();
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CDROM, i, &data))
            break;
        ++n;
    }
    SetupDiDestroyDeviceInfoList(set);
    out->push_back(Ok("token devices", std::to_string(n) + " CD-ROM drive" + (n == 1 ? "" : "s") +
                                           " present (tokens of that kind show as one)"));
}

// Gives the words used in both the text and the JSON output, so programs reading the JSON depend
// on them.
const char* StatusWord(Status s) {
    return s == Status::kOk ? "ok" : s == Status::kWarning ? "warning" : "failure";
}

}  // namespace
}  // namespace doctor

// Every check runs, whatever the earlier ones found, and the lines come out in the order of the
// calls. The result needs the worst status only: ok, warning, ok ends as a warning and exit code
// 8. Without --json the lines are printed as text.
int Doctor(const Args& args) {
    using namespace doctor;
    Lines lines;
    CheckModule(&lines);
    CheckHome(&lines);
    CheckStores(&lines);
    CheckKeyring(&lines);
    CheckPinentry(&lines);
    CheckBrowsers(&lines);
    CheckAllowLists(&lines);
    CheckTokenProviders(&lines);
    CheckTokenDevices(&lines);
    Status worst = Status::kOk;
    // The comparison relies on Status being declared from best to worst; a new value has to be put
    // in its place in that order.
    for (const Line& l : lines)
        if (l.status > worst)
            worst = l.status;
    if (args.Has("--json")) {
        namespace json = quill::bridge::json;
        json::Value checks = json::Value::Array();
        for (const Line& l : lines) {
            // "fix" is left out when there is nothing to do, so a reader of the JSON must treat it
            // as optional.
            json::Value v = json::Value::Object();
            v.Set("check", json::Value::String(l.check));
            v.Set("status", json::Value::String(StatusWord(l.status)));
            v.Set("detail", json::Value::String(l.detail));
            if (!l.fix.empty())
                v.Set("fix", json::Value::String(l.fix));
            checks.Push(std::move(v));
        }
        json::Value all = json::Value::Object();
        all.Set("version", json::Value::String(QUILL_VERSION));
        all.Set("worst", json::Value::String(StatusWord(worst)));
        all.Set("checks", std::move(checks));
        printf("%s\n", json::Write(all).c_str());
    } else {
        for (const Line& l : lines) {
            // The status is padded to eight characters plus a space, which is why the fix line
            // below is indented by nine.
            printf("%-8s %s: %s\n", StatusWord(l.status), l.check.c_str(), l.detail.c_str());
            if (!l.fix.empty())
                printf("         fix: %s\n", l.fix.c_str());
        }
    }
    // The codes 8 and 9 come from doctor.h and lie outside the range of ExitCode, so a script can
    // tell a finding of the check-up from a command that failed.
    return worst == Status::kOk ? kExitOk : worst == Status::kWarning ? kExitWarning : kExitFailure;
}

}  // namespace quillcert

// The check-up's checks of a Windows system: the allow-lists the bridge reads and the
// browsers' registry keys naming its manifests. Windows keeps the stores and keys itself, and asks
// for PINs and consent in its own dialogs, so the folder, keyring and pinentry checks say so.
#include "util/win32.h"

#include "bridge/system.h"
#include "doctor.h"
#include "quillhost/system.h"

namespace quillcert::doctor {

std::vector<std::string> AllowListPaths() {
    std::vector<std::string> paths = {quill::bridge::SystemAllowListPath()};
    std::string home = quill::bridge::UserHome();
    if (!home.empty())
        paths.push_back(home + "\\allowed-origins");
    return paths;
}

ListFile ReadAllowList(const std::string& path, std::string* text, std::string*) {
    // The folders' access lists protect the files; the bridge reads what is there.
    return quill::host::ReadWholeFile(path, text) ? ListFile::kRead : ListFile::kMissing;
}

void CheckHome(Lines* out) {
    out->push_back(Ok("home", "Windows keeps the certificate stores and keys of this user"));
}

void CheckKeyring(Lines* out) {
    out->push_back(Ok("keyring", "Windows protects the keys (DPAPI)"));
}

void CheckPinentry(Lines* out) {
    out->push_back(Ok("pinentry", "Windows and the key vendors show their own PIN dialogs"));
}

void CheckBrowsers(Lines* out) {
    struct Key {
        const char* name;
        const wchar_t* path;
    };
    const Key keys[] = {
        {"Chromium", L"Software\\Chromium\\NativeMessagingHosts\\quillmark.bridge"},
        {"Chrome", L"Software\\Google\\Chrome\\NativeMessagingHosts\\quillmark.bridge"},
        {"Edge", L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\quillmark.bridge"},
        {"Firefox", L"Software\\Mozilla\\NativeMessagingHosts\\quillmark.bridge"},
    };
    for (const Key& k : keys) {
        std::string check = std::string("browser ") + k.name;
        WCHAR value[1024];
        DWORD size = sizeof value;
        LONG rc = ERROR_FILE_NOT_FOUND;
        for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
            size = sizeof value;
            rc = RegGetValueW(root, k.path, nullptr, RRF_RT_REG_SZ, nullptr, value, &size);
            if (rc == ERROR_SUCCESS)
                break;
        }
        if (rc != ERROR_SUCCESS) {
            out->push_back(Failure(check, "no registry key names the bridge's manifest",
                                   "reinstall Quillmark (its installer writes the key)"));
            continue;
        }
        char narrow[2048];
        WideCharToMultiByte(CP_UTF8, 0, value, -1, narrow, sizeof narrow, nullptr, nullptr);
        if (!quill::host::FileExists(narrow))
            out->push_back(Failure(check, std::string("the manifest ") + narrow + " is missing",
                                   "reinstall Quillmark"));
        else
            out->push_back(Ok(check, std::string("manifest ") + narrow));
    }
}

}  // namespace quillcert::doctor

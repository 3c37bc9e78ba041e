// Installing on Windows: manifests beside the executable, registry keys under HKCU or HKLM.
#include "util/wide_text.h"
#include "util/win32.h"

#include <cstdio>

#include "bridge/install.h"
#include "bridge/json.h"
#include "quillhost/system.h"

namespace quill::bridge {

namespace {

// One row for each browser. key ends in a backslash because the host name is appended to it, and
// firefox chooses which of the two manifests the registry names.
struct Browser {
    const char* name;
    const wchar_t* key;  // under SOFTWARE
    bool firefox;
};
const Browser kBrowsers[] = {
    {"Chromium", L"SOFTWARE\\Chromium\\NativeMessagingHosts\\", false},
    {"Chrome", L"SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\", false},
    {"Edge", L"SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts\\", false},
    {"Firefox", L"SOFTWARE\\Mozilla\\NativeMessagingHosts\\", true},
};

// The two families differ in one member: Firefox lists extension ids in allowed_extensions, the
// Chromium family lists origins in allowed_origins.
std::string Manifest(const std::string& exe, bool firefox) {
    json::Value m = json::Value::Object();
    m.Set("name", json::Value::String(kHostName));
    m.Set("description", json::Value::String("Quillmark signing module for current browsers"));
    m.Set("path", json::Value::String(exe));
    m.Set("type", json::Value::String("stdio"));
    json::Value allowed = json::Value::Array();
    allowed.Push(json::Value::String(firefox ? kGeckoId : kChromiumOrigin));
    m.Set(firefox ? "allowed_extensions" : "allowed_origins", std::move(allowed));
    return json::Write(m) + "\n";
}

}  // namespace

int RunInstall(const std::vector<std::string>& args) {
    bool install = args.size() > 1 && args[1] == "--install";
    // Without a third argument the current user's registry is used, the same as with --user.
    bool system = args.size() > 2 && args[2] == "--system";
    if (args.size() > 3 || (args.size() == 3 && args[2] != "--user" && args[2] != "--system")) {
        std::fprintf(stderr, "usage: quillmark-bridge --install|--uninstall [--user|--system]\n");
        return 2;
    }
    // Writing under HKEY_LOCAL_MACHINE normally needs administrator rights. Without them the
    // registry calls below fail and are counted.
    HKEY root = system ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    std::string dir = host::ExecutableDir();
    std::string exe = dir + "\\quillmark-bridge.exe";
    int failures = 0;
    // Manifests come before registry keys: if one cannot be written, the function returns before
    // any key names it.
    for (bool firefox : {false, true}) {
        // The registry step builds this name again, so a changed suffix must be changed in both
        // places.
        std::string file = dir + "\\" + kHostName + (firefox ? "-firefox.json" : "-chromium.json");
        if (install && !host::WriteWholeFile(file, Manifest(exe, firefox))) {
            std::fprintf(stderr, "quillmark-bridge: cannot write %s\n", file.c_str());
            return 1;
        }
        if (!install)
            DeleteFileW(WidenUtf8(file).c_str());
    }
    for (const Browser& b : kBrowsers) {
        std::wstring key = std::wstring(b.key) + WidenUtf8(kHostName);
        if (install) {
            std::wstring file = WidenUtf8(dir + "\\" + kHostName +
                                          (b.firefox ? "-firefox.json" : "-chromium.json"));
            HKEY h = nullptr;
            // Opens the key if it exists, so installing again overwrites the old path.
            LONG rc = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                                      nullptr);
            if (rc == ERROR_SUCCESS) {
                // A null value name sets the key's default value, where browsers look for the
                // manifest's path. The size is in bytes and includes the terminating null: a path
                // of 40 characters takes 82.
                rc = RegSetValueExW(h, nullptr, 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(file.c_str()),
                                    static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
                RegCloseKey(h);
            }
            if (rc != ERROR_SUCCESS) {
                std::fprintf(stderr, "quillmark-bridge: %s: registry error %ld\n", b.name, rc);
                // Counted rather than returned, so one browser's error does not keep the others
                // from being set up.
                ++failures;
            }
        } else {
            LONG rc = RegDeleteKeyW(root, key.c_str());
            // A key that is already gone is no failure, so removal can be repeated. Only the
            // host's own key is deleted, not the NativeMessagingHosts key above it.
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
                std::fprintf(stderr, "quillmark-bridge: %s: registry error %ld\n", b.name, rc);
                ++failures;
            }
        }
    }
    std::printf("quillmark-bridge %s for %s under %s\n", install ? "installed" : "removed",
                "Chromium, Chrome, Edge and Firefox", system ? "HKLM" : "HKCU");
    if (install) {
        std::printf(
            "Load the extension (extension\\chromium or extension\\firefox) in the "
            "browser, and list the bank's origin in %%ProgramData%%\\Quillmark\\"
            "allowed-origins or %%APPDATA%%\\Quillmark\\allowed-origins.\n");
    }
    // Any registry failure gives 1, while wrong usage has already returned 2.
    return failures == 0 ? 0 : 1;
}

}  // namespace quill::bridge

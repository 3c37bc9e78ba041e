// The check-up's checks of a Linux system: the Quillmark folder, the Secret Service keyring,
// pinentry, and the browsers with their native messaging manifests and the extension.
#include <dirent.h>
#include <libsecret/secret.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "bridge/json.h"
#include "bridge/system.h"
#include "doctor.h"
#include "engine/crypto_handles.h"
#include "home_folder.h"
#include "quillhost/system.h"
#include "util/encodings.h"

namespace quillcert::doctor {
namespace {

// Turns an unset variable into "", because a std::string must not be made from a null pointer.
// Callers therefore cannot tell unset from empty, and treat both alike.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Keeps only the nine permission bits, dropping the file type: 0100640 gives "640", and 0007 gives
// "007" with its leading zeros. Three digits and the terminator fit well within the buffer.
std::string Octal(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 0777));
    return text;
}

// stat follows symbolic links, so a link to a folder counts as a folder. Anything that cannot be
// examined counts as none.
bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first of the folders the program can be found in ("" when on none), like a shell's search.
std::string OnPath(const std::string& program) {
    // A name with a slash is a path already and is not looked up in PATH; it is returned unchanged
    // if it can be run.
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : "";
    std::string path = Env("PATH");
    size_t start = 0;
    // Takes one entry per turn. With "/usr/bin::/bin" the turns cover positions 0 to 8, 9 to 9 and
    // 10 to 14; the middle one is empty and is skipped by end > start. The last entry has no
    // colon, so end becomes the size, start moves beyond it and the loop stops. An empty PATH
    // gives one empty entry and no match.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

}  // namespace

std::vector<std::string> AllowListPaths() {
    std::vector<std::string> paths = {quill::bridge::SystemAllowListPath()};
    std::string home = quill::bridge::UserHome();
    // Without a home folder only the administrator's list remains.
    if (!home.empty())
        paths.push_back(home + "/allowed-origins");
    return paths;
}

ListFile ReadAllowList(const std::string& path, std::string* text, std::string* problem) {
    constexpr size_t kLimit = 1 << 20;  // as the bridge reads it
    // Every outcome other than read or missing counts as refused. The caller then shows *problem
    // as the fix.
    switch (quill::posix::ReadConfigFile(path, kLimit, text, problem)) {
        case quill::posix::ConfigFile::kRead:
            return ListFile::kRead;
        case quill::posix::ConfigFile::kMissing:
            return ListFile::kMissing;
        default:
            return ListFile::kRefused;
    }
}

void CheckHome(Lines* out) {
    // The tests go from the folder inwards and the first problem returns, so this check adds
    // exactly one line. Each test relies on those before it: the fields of st mean something only
    // after stat has succeeded.
    std::string home = quill::bridge::UserHome();
    struct stat st;
    if (home.empty()) {
        out->push_back(Failure("home", "neither QUILLMARK_HOME nor HOME is set",
                               "run quillcert from a normal login session"));
        return;
    }
    if (stat(home.c_str(), &st) != 0) {
        out->push_back(Warning("home", home + " does not exist yet",
                               "import your certificate (quillcert import-pfx FILE); the folder is "
                               "made then"));
        return;
    }
    // The owner is tested before the mode because the chmod suggested below works only for the
    // owner of the folder.
    if (st.st_uid != getuid()) {
        out->push_back(Failure("home", home + " belongs to user id " + std::to_string(st.st_uid),
                               "give it back to yourself: sudo chown -R $USER " + home));
        return;
    }
    // 077 picks the rights of the group and of others: mode 0755 leaves 055 and fails, mode 0700
    // leaves 0 and passes.
    if ((st.st_mode & 077) != 0) {
        out->push_back(Failure(
            "home", home + " has mode " + Octal(st.st_mode) + ": other users can look into it",
            "chmod 700 " + home));
        return;
    }
    std::string db = home + "/user.db";
    // st is filled again here and from now on describes the database, no longer the folder.
    if (stat(db.c_str(), &st) == 0) {
        if (st.st_uid != getuid() || (st.st_mode & 077) != 0) {
            out->push_back(Failure(
                "home",
                db + " has mode " + Octal(st.st_mode) + " and owner " + std::to_string(st.st_uid),
                "chmod 600 " + db + " (and chown it to yourself)"));
            return;
        }
        // The database's own check, read-only, so that a check-up never changes it.
        sqlite3* h = nullptr;
        // Holds either the first row of the check, which is "ok" for a sound database, or SQLite's
        // error message. Whatever is not exactly "ok" is reported as damage, so a database that
        // cannot be opened or queried fails too.
        std::string verdict;
        if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(h, "PRAGMA quick_check", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                verdict = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            else
                verdict = sqlite3_errmsg(h);
            // Comes after verdict has been filled, since the column text belongs to the statement
            // and is gone once it is finalized. A statement that was never prepared is null, which
            // SQLite accepts here.
            sqlite3_finalize(s);
        } else {
            // SQLite normally hands out a handle even when opening fails, so that the message can
            // be read from it; it is null only when there was no memory for one.
            verdict = h != nullptr ? sqlite3_errmsg(h) : "cannot be opened";
        }
        // Needed after a failed open as well. The statement has to be finalized first, or SQLite
        // refuses to close the connection.
        sqlite3_close(h);
        if (verdict != "ok") {
            out->push_back(Failure("home", db + " is damaged: " + verdict,
                                   "restore it from a backup, or move it away and import your "
                                   "certificates again"));
            return;
        }
    }
    out->push_back(Ok("home", home + " is yours with mode 700, its database intact"));
}

void CheckKeyring(Lines* out) {
    // Without a session bus address the service is not contacted at all. The check never reports a
    // failure, only warnings, so a missing keyring alone gives exit code 8 and not 9.
    if (Env("DBUS_SESSION_BUS_ADDRESS").empty()) {
        if (Env("QUILLMARK_UNWRAPPED_KEYS") == "1")
            out->push_back(Warning("keyring",
                                   "no desktop session here; QUILLMARK_UNWRAPPED_KEYS=1 "
                                   "stores private keys unprotected",
                                   "import keys from your desktop session, where the keyring "
                                   "protects them"));
        else
            out->push_back(Warning("keyring",
                                   "no desktop session here (no D-Bus session bus): "
                                   "private keys can be neither stored nor used",
                                   "run Quillmark in your desktop session, whose keyring "
                                   "protects the keys"));
        return;
    }
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_LOAD_COLLECTIONS), nullptr, &error);
    // error may still be null here, hence the substitute text, and it is freed only when it was
    // set.
    if (service == nullptr) {
        out->push_back(Warning("keyring",
                               std::string("the Secret Service cannot be reached: ") +
                                   (error != nullptr ? error->message : "no answer"),
                               "install and start gnome-keyring (or another Secret Service)"));
        if (error != nullptr)
            g_error_free(error);
        return;
    }
    // error is still null at this point, as GLib requires of an error passed to a call. A null
    // collection can mean an error or simply that no default keyring exists; both end in the same
    // warning.
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (collection == nullptr) {
        out->push_back(Warning("keyring", "the Secret Service has no default keyring",
                               "open your desktop's passwords and keys settings and make one"));
    } else if (secret_collection_get_locked(collection)) {
        // A locked keyring is no fault. The check only reads the state and does not unlock it, so
        // no password prompt appears.
        out->push_back(Ok("keyring", "reachable, locked (it is unlocked when a key is used)"));
    } else {
        out->push_back(Ok("keyring", "reachable and unlocked"));
    }
    // g_object_unref does not accept null, so the collection is tested first. The service is known
    // to be set by now.
    if (collection != nullptr)
        g_object_unref(collection);
    if (error != nullptr)
        g_error_free(error);
    g_object_unref(service);
}

// The pinentry the layer and the bridge start, asked what kind it is: a terminal one cannot show
// a prompt when a browser starts the bridge, a graphical one needs a display.
void CheckPinentry(Lines* out) {
    // May hold a bare program name, searched in PATH, or a path; OnPath handles both.
    std::string wanted = Env("QUILLMARK_PINENTRY");
    std::string program = OnPath(wanted.empty() ? "pinentry" : wanted);
    if (program.empty()) {
        out->push_back(Failure("pinentry", (wanted.empty() ? "pinentry" : wanted) + " is not found",
                               "install one: sudo apt install pinentry-gnome3 (or "
                               "pinentry-curses)"));
        return;
    }
    std::string error, line, flavor;
    std::unique_ptr<quill::bridge::Child> child = quill::bridge::Child::Start(program, &error);
    // rfind with position 0 tests for a prefix. A pinentry speaks first, with a line starting with
    // OK; no child, no line or another greeting all count as no answer, and nothing is then
    // written to it.
    bool greeted = child && child->ReadLine(&line) && line.rfind("OK", 0) == 0;
    if (greeted && child->Write("GETINFO flavor\n")) {
        // Reads up to the closing OK or ERR, or until the output ends. The answer comes in a line
        // such as "D gnome3:curses", from which "gnome3:curses" is kept. A program that does not
        // know the question replies ERR and leaves flavor empty.
        while (child->ReadLine(&line) && line.rfind("OK", 0) != 0 && line.rfind("ERR", 0) != 0)
            if (line.rfind("D ", 0) == 0)
                flavor = line.substr(2);
        child->Write("BYE\n");
    }
    child.reset();
    if (!greeted) {
        out->push_back(Failure("pinentry",
                               program + " does not answer" + (error.empty() ? "" : ": " + error),
                               "reinstall it, or name a working one in QUILLMARK_PINENTRY"));
        return;
    }
    // The part before the first colon names the main interface: "gnome3:curses" gives "gnome3",
    // and "curses" without a colon is taken whole. An empty flavor gives an empty kind, which is
    // not counted as a terminal one.
    std::string kind = flavor.substr(0, flavor.find(':'));
    bool terminal = kind == "curses" || kind == "tty";
    // Either X11 or Wayland will do. It matters only for a pinentry that is not a terminal one,
    // since that case is decided first below.
    bool display = !Env("DISPLAY").empty() || !Env("WAYLAND_DISPLAY").empty();
    std::string what = program + (flavor.empty() ? "" : " (" + flavor + ")");
    if (terminal)
        out->push_back(Warning("pinentry", what + " shows prompts only on a terminal",
                               "a browser starts the bridge without one: install a graphical "
                               "pinentry (sudo apt install pinentry-gnome3)"));
    else if (!display)
        out->push_back(Warning("pinentry", what + " needs a display, and there is none here",
                               "run the check-up from your desktop session"));
    else
        out->push_back(Ok("pinentry", what + " can show a prompt here"));
}

namespace {

// Where one browser keeps its parts. The extension entries may be files or folders, and
// CheckBrowsers treats the two differently. For Chromium the first entry has to be the unpacked
// extension's manifest.json, because its id is computed from that file.
struct BrowserPlaces {
    const char* name;
    std::vector<std::string> installed;  // any of these present: the browser is installed
    std::vector<std::string> manifests;  // folders of native messaging manifests
    std::vector<std::string> extension;  // any of these present: the extension is installed
};

// The manifest's verdict: "" when it names a bridge that can run, else what is wrong.
std::string ManifestProblem(const std::string& file) {
    // Each text returned here begins with a verb, because the caller puts the file name in front
    // of it.
    std::string text, error;
    quill::bridge::json::Value m;
    if (!quill::host::ReadWholeFile(file, &text))
        return "cannot be read";
    if (!quill::bridge::json::Parse(text, &m, &error) || !m.isObject())
        return "is no JSON object (" + error + ")";
    const quill::bridge::json::Value* path = m.Find("path");
    // On Linux browsers require an absolute path in a native messaging manifest, so a relative one
    // is refused even if it would resolve from here.
    if (path == nullptr || !path->isString() || path->str().empty() || path->str()[0] != '/')
        return "names no absolute bridge path";
    if (access(path->str().c_str(), X_OK) != 0)
        return "names " + path->str() + ", which is missing or cannot run";
    return "";
}

// Whether a folder of external extensions has an <id>.json naming the package's .crx.
bool NamesOurCrx(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        // The name is copied because the entry is valid only until the next readdir. More than
        // five characters are required, so a file called just ".json" does not count while
        // "a.json" does. The contents are searched as plain text and not parsed.
        std::string name = e->d_name, text;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 &&
            quill::host::ReadWholeFile(dir + "/" + name, &text) &&
            text.find("quillmark.crx") != std::string::npos)
            found = true;
    }
    closedir(d);
    return found;
}

// The Chromium id of an unpacked extension: SHA-256 over the DER public key of its manifest's
// "key" (the layer's default provider hashes SHA-256), the first 16 bytes with each hexadecimal
// digit written as a-p. "" when it has none.
std::string UnpackedExtensionId(const std::string& manifest) {
    std::string text, error;
    quill::bridge::json::Value m;
    if (!quill::host::ReadWholeFile(manifest, &text) ||
        !quill::bridge::json::Parse(text, &m, &error))
        return "";
    const quill::bridge::json::Value* key = m.Find("key");
    BYTE* der = nullptr;
    int length = 0;
    // The tests run from left to right, so the key is decoded only when it exists and is a string.
    // b64decode returns 0 on success.
    if (key == nullptr || !key->isString() || b64decode(key->str().c_str(), &der, &length) != 0)
        return "";
    // Takes over the decoded buffer, so that each return below frees it.
    std::unique_ptr<BYTE, decltype(&std::free)> owned(der, &std::free);
    CProvHandle prov;
    // Declared after prov, so it is destroyed before it: a hash has to go before the provider it
    // was made from.
    CHashHandle hash;
    BYTE digest[32];
    // Passed in as the room in digest and overwritten with the length written.
    DWORD size = sizeof digest;
    if (!CryptAcquireContextW(prov.put(), nullptr, nullptr, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT | CRYPT_SILENT) ||
        !CryptCreateHash(prov.get(), CALG_SHA_256, 0, 0, hash.put()) ||
        !CryptHashData(hash.get(), der, static_cast<DWORD>(length), 0) ||
        !CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &size, 0))
        return "";
    std::string id;
    // Two letters a byte, high half first, make 32 letters. The byte 0x3f becomes "dp": 3 is the
    // fourth letter, 15 the sixteenth.
    for (int i = 0; i < 16; ++i) {
        id += static_cast<char>('a' + (digest[i] >> 4));
        id += static_cast<char>('a' + (digest[i] & 15));
    }
    return id;
}

// Whether a Chromium-family manifest lets the extension of that id start the bridge.
bool AllowsExtension(const std::string& file, const std::string& id) {
    // A file that cannot be read or parsed, or has no such list, allows nothing.
    std::string text, error;
    quill::bridge::json::Value m;
    if (!quill::host::ReadWholeFile(file, &text) || !quill::bridge::json::Parse(text, &m, &error))
        return false;
    const quill::bridge::json::Value* origins = m.Find("allowed_origins");
    if (origins == nullptr || !origins->isArray())
        return false;
    // The whole string has to match, including the scheme and the closing slash; the id alone is
    // not enough.
    for (const quill::bridge::json::Value& o : origins->items())
        if (o.isString() && o.str() == "chrome-extension://" + id + "/")
            return true;
    return false;
}

}  // namespace

void CheckBrowsers(Lines* out) {
    // An empty XDG_CONFIG_HOME counts as unset, so the usual folder under HOME is used.
    std::string home = Env("HOME"), config = Env("XDG_CONFIG_HOME");
    if (config.empty())
        config = home + "/.config";
    // Browsers look a host up by this name, so the manifest must be called quillmark.bridge.json
    // in each folder.
    std::string host = "quillmark.bridge";
    std::string user_extension =
        (Env("XDG_DATA_HOME").empty() ? home + "/.local/share" : Env("XDG_DATA_HOME")) +
        "/quillmark-extension";
    // Firefox finds extensions installed for all users in a folder named after its own application
    // id, in a file named after the extension's id.
    const std::string firefox_app =
        "/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/quillmark-bridge@quillmark.xpi";
    // System folders come before the user's in each manifest list, and the search below stops at
    // the first usable manifest. Chromium and Firefox name the extension's file itself, Chrome and
    // Edge the folders to search.
    const std::vector<BrowserPlaces> browsers = {
        {"Chromium",
         {"/usr/lib/chromium/chromium", config + "/chromium"},
         {"/etc/chromium/native-messaging-hosts", config + "/chromium/NativeMessagingHosts"},
         {"/usr/share/chromium/extensions/quillmark/manifest.json"}},
        {"Chrome",
         {"/opt/google/chrome", config + "/google-chrome"},
         {"/etc/opt/chrome/native-messaging-hosts", config + "/google-chrome/NativeMessagingHosts"},
         {"/usr/share/google-chrome/extensions", "/opt/google/chrome/extensions"}},
        {"Edge",
         {"/opt/microsoft/msedge", config + "/microsoft-edge"},
         {"/etc/opt/edge/native-messaging-hosts", config + "/microsoft-edge/NativeMessagingHosts"},
         {"/usr/share/microsoft-edge/extensions", "/opt/microsoft/msedge/extensions"}},
        {"Firefox",
         {"/usr/lib/firefox-esr", "/usr/lib/firefox", home + "/.mozilla"},
         {"/usr/lib/mozilla/native-messaging-hosts", "/usr/lib64/mozilla/native-messaging-hosts",
          home + "/.mozilla/native-messaging-hosts"},
         {"/usr/share/mozilla/extensions" + firefox_app,
          "/usr/lib/mozilla/extensions" + firefox_app}},
    };
    // Each installed browser gets exactly one line, for the first problem found or for none; a
    // browser that is not installed gets no line.
    for (const BrowserPlaces& b : browsers) {
        bool installed = false;
        for (const std::string& p : b.installed)
            installed = installed || quill::host::FileExists(p) || IsDir(p);
        if (!installed)
            continue;
        std::string check = std::string("browser ") + b.name;
        // Keeps this text only when no folder has a manifest. If the first one is broken and the
        // second good, the good one clears the problem; if both are broken, the last one is
        // reported.
        std::string manifest, problem = "no native messaging manifest " + host + ".json";
        for (const std::string& dir : b.manifests) {
            std::string file = dir + "/" + host + ".json";
            if (!quill::host::FileExists(file))
                continue;
            manifest = file;
            std::string p = ManifestProblem(file);
            problem = p.empty() ? "" : file + " " + p;
            if (p.empty())
                break;
        }
        // Beyond this point manifest names a file that passed ManifestProblem.
        if (!problem.empty()) {
            out->push_back(Failure(check, problem,
                                   "reinstall Quillmark (sudo apt install --reinstall quillmark, "
                                   "or ./quill install)"));
            continue;
        }
        // The system-wide Chromium extension must be the one the manifest lets in, or the
        // browser refuses to start the bridge ("Access to the native messaging host is
        // forbidden").
        std::string id =
            std::string(b.name) == "Chromium" ? UnpackedExtensionId(b.extension[0]) : "";
        // An empty id means that there is nothing to compare: another browser, or no readable
        // manifest with a key. Such a browser goes on to the extension check below.
        if (!id.empty() && !AllowsExtension(manifest, id)) {
            out->push_back(Failure(
                check,
                manifest + " does not let the installed extension (" + id + ") start the bridge",
                "reinstall Quillmark, so that the extension and the manifest "
                "come from one package"));
            continue;
        }
        // Chrome and Edge name their external extensions in files <id>.json in these folders.
        bool extension = false;
        // One hit is enough. A folder counts only if a file in it names the package, since it may
        // exist for other extensions; a plain file counts by being there.
        for (const std::string& p : b.extension) {
            if (IsDir(p)) {
                extension = extension || NamesOurCrx(p);
                continue;
            }
            extension = extension || quill::host::FileExists(p);
        }
        // Reached only when no system-wide extension was found, so an unpacked copy in the user's
        // data folder gives a more useful hint than the plain warning below.
        if (!extension && IsDir(user_extension)) {
            out->push_back(Warning(check,
                                   "manifest " + manifest + "; the extension is unpacked in " +
                                       user_extension + " but not installed for all users",
                                   "load it once: see ./quill install's instructions"));
        } else if (!extension) {
            out->push_back(Warning(check,
                                   "manifest " + manifest +
                                       "; the Quillmark extension is "
                                       "not installed",
                                   "install the extension (the Debian package does this for "
                                   "Chromium and Firefox ESR)"));
        } else {
            out->push_back(Ok(check, "manifest " + manifest + " and the extension are in place"));
        }
    }
}

}  // namespace quillcert::doctor

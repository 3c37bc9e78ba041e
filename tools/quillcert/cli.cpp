/*
 * Holds what the quillcert commands share: splitting the command line, converting text to and from
 * UTF-8, reporting on standard error and finding the database file. Say and Fail return the exit
 * code they are given, so a command can print its message and end in one statement. Fail also
 * reports the thread's last error, so it has to come before any call that could change that.
 */
#include "cli.h"

#include <cstdio>
#include <cstdlib>

#include "util/wide_text.h"

namespace quillcert {

// The fallback is for an absent option only; one given with an empty value returns "".
std::string Args::Get(const char* name, const std::string& fallback) const {
    auto it = options.find(name);
    return it != options.end() ? it->second : fallback;
}

bool ParseArgs(int argc, char** argv, int first, const std::vector<OptionSpec>& known, Args* out) {
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        // A bare "--" and single-dash words such as "-x" count as positional arguments.
        if (a.size() > 2 && a.rfind("--", 0) == 0) {
            const OptionSpec* spec = nullptr;
            for (const OptionSpec& k : known)
                if (a == k.name)
                    spec = &k;
            if (spec == nullptr) {
                fprintf(stderr, "quillcert: unknown option %s\n", a.c_str());
                return false;
            }
            if (!spec->takesValue) {
                out->options[a] = "";
                continue;
            }
            if (i + 1 >= argc) {
                fprintf(stderr, "quillcert: missing value for option %s\n", a.c_str());
                return false;
            }
            // The next word is taken whatever it looks like, even if it starts with "--"; when an
            // option is repeated, the last value wins.
            out->options[a] = argv[++i];
        } else {
            out->positional.push_back(a);
        }
    }
    return true;
}

std::wstring Wide(const std::string& text) {
    return WidenUtf8(text);
}

std::string Narrow(const WCHAR* text) {
    // A length of -1 makes the count include the terminator, so the buffer needs no extra place.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::vector<char> buf(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, text, -1, buf.data(), n, nullptr, nullptr);
    return std::string(buf.data());
}

std::string SystemMessage(DWORD code) {
    WCHAR text[512];
    // No arguments are passed for inserts, so placeholders such as %1 must be left as they are.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text / sizeof text[0], nullptr);
    if (n == 0)
        return std::string();
    std::string message = Narrow(text);
    // System messages end in a full stop and a line break, which would split Fail's line: "Access
    // is denied.\r\n" becomes "Access is denied".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message;
}

int Fail(int code, const std::string& what, const std::string& detail) {
    // Read before anything else here, since the calls below may overwrite it.
    DWORD error = GetLastError();
    std::string message = SystemMessage(error);
    char number[16];
    snprintf(number, sizeof number, "0x%08x", static_cast<unsigned>(error));
    fprintf(stderr, "quillcert: %s%s%s (error %s%s%s)\n", what.c_str(), message.empty() ? "" : ": ",
            message.c_str(), number, detail.empty() ? "" : "; ", detail.c_str());
    return code;
}

int Say(int code, const std::string& message) {
    fprintf(stderr, "quillcert: %s\n", message.c_str());
    return code;
}

std::string DatabasePath() {
#ifdef _WIN32
    return std::string();
#else
    // The same rule as the layer's: QUILLMARK_HOME, else the XDG data folder, else ~/.local/share.
    const char* home = std::getenv("QUILLMARK_HOME");
    // A variable set to nothing counts as unset.
    if (home != nullptr && *home != '\0')
        return std::string(home) + "/user.db";
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is passed over, and HOME decides: /home/u gives
    // /home/u/.local/share/quillmark/user.db.
    if (xdg != nullptr && *xdg == '/')
        return std::string(xdg) + "/quillmark/user.db";
    const char* user = std::getenv("HOME");
    return std::string(user != nullptr ? user : "") + "/.local/share/quillmark/user.db";
#endif
}

}  // namespace quillcert

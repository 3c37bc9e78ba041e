// quillcert origins: the user's own list of the sites that may use Quillmark through the bridge
// (beside the administrator's, which the bridge reads too). Only an origin the bridge would
// serve is written, in its canonical form; the list's comments and other lines are kept.
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/origins.h"
#include "commands.h"
#include "doctor.h"
#include "quillhost/system.h"

#ifdef _WIN32
#include <direct.h>
#else
#include <sys/stat.h>
#endif

namespace quillcert {
namespace {

// Splits at '\n' only, so a '\r' before it stays in the line. A final newline does not make an
// extra empty line: "a\n\nb\n" gives "a", "" and "b", and "a\n\nb" gives the same.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The origin a list line names, canonical, or "" for comments, blanks and invalid lines.
std::string LineOrigin(const std::string& line) {
    // '\r' counts as a blank here because Lines leaves it on lines that end in CRLF.
    size_t a = line.find_first_not_of(" \t\r");
    if (a == std::string::npos || line[a] == '#')
        return std::string();
    return quill::bridge::CanonicalOrigin(line.substr(a, line.find_last_not_of(" \t\r") - a + 1));
}

// The origin must be canonical and not empty: LineOrigin gives "" for comments and blanks, so an
// empty origin would match them. A list that cannot be read counts as one without the origin.
bool Contains(const std::string& path, const std::string& origin) {
    std::string text;
    if (!quill::host::ReadWholeFile(path, &text))
        return false;
    for (const std::string& line : Lines(text))
        if (LineOrigin(line) == origin)
            return true;
    return false;
}

// Writes the user's list beside itself and moves it into place, so that a bridge reading it
// meanwhile sees the old list or the new one, never half of one.
bool WriteList(const std::string& path, const std::string& text) {
    std::string dir = path.substr(0, path.find_last_of(quill::host::kPathSeparators));
#ifdef _WIN32
    // The result is ignored because the folder is usually there already; if it could not be made,
    // writing the file below fails and reports it.
    _mkdir(dir.c_str());
#else
    mkdir(dir.c_str(), 0700);
#endif
    // The new file lies in the same folder as the list, so the rename stays within one file
    // system.
    std::string temporary = path + ".new";
    if (!quill::host::WriteWholeFile(temporary, text))
        return false;
#ifndef _WIN32
    // The mode is set before the rename, so the new list has it from the moment it appears under
    // its final name.
    chmod(temporary.c_str(), 0600);
#else
    std::remove(path.c_str());
#endif
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Starts with '#', so LineOrigin skips it, and ends with a newline, so the first origin can be
// appended directly.
const char kHeader[] =
    "# Page origins that may use Quillmark, one a line (quillcert origins add ORIGIN).\n";

}  // namespace

// Relies on the order of AllowListPaths: the administrator's list first, the user's second. Both
// are read, but only the user's is ever written. Fewer than two paths means there is no place for
// a user's list, and even "list" stops there.
int Origins(const Args& args) {
    std::vector<std::string> paths = doctor::AllowListPaths();
    if (paths.size() < 2)
        return Say(kExitFailed, "no Quillmark folder: neither QUILLMARK_HOME nor HOME is set");
    const std::string& system = paths[0];
    const std::string& user = paths[1];
    const std::vector<std::string>& p = args.positional;
    std::string action = p.empty() ? "" : p[0];
    if (action == "list" && p.size() == 1) {
        for (const std::string& path : paths) {
            std::string text;
            bool present = quill::host::ReadWholeFile(path, &text);
            // The addresses are compared, not the texts: the loop hands out references into paths,
            // and system refers to its first element.
            printf("%s (%s)%s\n", path.c_str(), &path == &system ? "every user" : "yours",
                   present ? ":" : ": none");
            for (const std::string& line : Lines(text)) {
                size_t a = line.find_first_not_of(" \t\r");
                // Comments and blanks are skipped here because LineOrigin returns "" for them as
                // well as for invalid lines, and only the invalid ones are to be marked.
                if (a == std::string::npos || line[a] == '#')
                    continue;
                std::string origin = LineOrigin(line);
                if (origin.empty())
                    printf("  %s   [not an origin the bridge serves: ignored]\n", line.c_str());
                else
                    printf("  %s\n", origin.c_str());
            }
        }
        return kExitOk;
    }
    if ((action != "add" && action != "remove") || p.size() != 2)
        return Say(kExitUsage, "usage: quillcert origins list | add ORIGIN | remove ORIGIN");
    // Brought to canonical form first, since the comparisons below are exact and LineOrigin
    // returns canonical text.
    std::string origin = quill::bridge::CanonicalOrigin(p[1]);
    if (origin.empty())
        return Say(kExitUsage,
                   "\"" + p[1] +
                       "\" is not an origin the bridge serves: write "
                       "https://host or https://host:port, without a path (http only for "
                       "127.0.0.1, localhost and [::1])");
    std::string text;
    bool present = quill::host::ReadWholeFile(user, &text);
    if (action == "add") {
        // An origin already in either list counts as success and nothing is written, so one the
        // administrator allows is not repeated in the user's list.
        if (Contains(system, origin) || Contains(user, origin)) {
            printf("%s is already allowed\n", origin.c_str());
            return kExitOk;
        }
        if (!present)
            text = kHeader;
        // Without this, a list whose last line has no newline would have the new origin glued to
        // that line.
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        if (!WriteList(user, text + origin + "\n"))
            return Fail(kExitFailed, "cannot write " + user);
        printf("allowed %s (in %s)\n", origin.c_str(), user.c_str());
        return kExitOk;
    }
    std::string kept;
    bool removed = false;
    // Each line naming the origin is dropped, duplicates and other spellings included; the rest
    // are copied as they stand, the last one gaining a newline if it had none.
    for (const std::string& line : Lines(text)) {
        if (LineOrigin(line) == origin) {
            removed = true;
            continue;
        }
        kept += line + "\n";
    }
    if (!removed) {
        // Nothing was removed, so the two reasons are told apart by exit code: kExitRefused when
        // the administrator's list holds the origin, kExitNotFound when neither does.
        if (Contains(system, origin))
            return Say(kExitRefused, origin +
                                         " is allowed for every user by the administrator in " +
                                         system + "; only they can remove it there");
        return Say(kExitNotFound, origin + " is not in " + user);
    }
    if (!WriteList(user, kept))
        return Fail(kExitFailed, "cannot write " + user);
    printf("removed %s (from %s)\n", origin.c_str(), user.c_str());
    return kExitOk;
}

}  // namespace quillcert

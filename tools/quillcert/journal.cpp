// quillcert journal: the journal of key use the bridge keeps in the Quillmark folder, newest
// first, as text for the user or JSON for a program; or emptied with --clear.
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "commands.h"
#include "journal/journal.h"

namespace quillcert {

namespace {

using quill::journal::Record;

// Checks its own bounds, so a caller may ask about positions past the end: Digits("2026-1", 5, 2)
// is false because 5 + 2 exceeds the length of 6. SinceTime leans on this, since each true result
// also proves that the string reaches at least to at + n.
bool Digits(const std::string& s, size_t at, size_t n) {
    if (at + n > s.size())
        return false;
    // The cast matters because isdigit is undefined for a negative char, which a non-ASCII byte
    // can be.
    for (size_t i = at; i < at + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// Gives the fixed-width UTC form that ShowJournal compares as text; the milliseconds are always
// written as 000. An empty result means the time could not be converted, and SinceTime then
// reports failure.
std::string TimeText(std::time_t t) {
    char text[64];
    std::tm* utc = std::gmtime(&t);
    if (utc == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", utc) == 0)
        return std::string();
    return text;
}

// --since: a UTC date and time ("2026-12-31", "2026-12-31T23:30", "2026-12-31 23:30:15"), or a
// time back from now ("30m", "12h", "7d"). The journal's times sort as text, so the start is
// the same form, filled out.
bool SinceTime(const std::string& value, std::string* start) {
    // One to six digits and a unit letter. The length cap keeps the number at 999999 or below, so
    // stol cannot throw. A bare "2026" also enters here, takes '6' as its unit and is refused.
    if (value.size() >= 2 && Digits(value, 0, value.size() - 1) && value.size() <= 7) {
        long n = std::stol(value.substr(0, value.size() - 1));
        char unit = value.back();
        // "12h" gives 12 * 3600 = 43200 seconds back from now; an unknown unit gives 0, which
        // marks the value as invalid.
        long seconds = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
        if (seconds == 0)
            return false;
        *start = TimeText(std::time(nullptr) - static_cast<std::time_t>(n * seconds));
        return !start->empty();
    }
    // YYYY-MM-DD, then optionally [T ]HH:MM, then optionally :SS.
    if (!Digits(value, 0, 4) || value[4] != '-' || !Digits(value, 5, 2) || value[7] != '-' ||
        !Digits(value, 8, 2))
        return false;
    // Midnight is the default, and the parts given overwrite it in place: "2026-12-31 23:30"
    // becomes "2026-12-31T23:30:00.000Z". The separator always comes from this literal, so a typed
    // space never reaches the comparison.
    std::string t = value.substr(0, 10) + "T00:00:00.000Z";
    if (value.size() > 10) {
        if ((value[10] != 'T' && value[10] != ' ') || !Digits(value, 11, 2) || value.size() < 16 ||
            value[13] != ':' || !Digits(value, 14, 2))
            return false;
        t.replace(11, 5, value.substr(11, 5));
        if (value.size() > 16) {
            // With seconds the value must be exactly 19 characters, so a fraction, a zone suffix
            // or a dangling colon is refused.
            if (value.size() != 19 || value[16] != ':' || !Digits(value, 17, 2))
                return false;
            t.replace(17, 2, value.substr(17, 2));
        }
    }
    *start = t;
    return true;
}

// An origin as the bridge records it: lower case, without a trailing slash.
std::string OriginKey(std::string origin) {
    for (char& c : origin)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    return origin;
}

// Field text for the terminal: control characters shown as \xNN, so that a certificate's subject
// cannot send the terminal commands.
std::string Shown(const std::string& text) {
    std::string out;
    // Iterating as unsigned char keeps bytes from 0x80 up out of the control range, so UTF-8 text
    // passes through unchanged, while an escape byte becomes the four characters \x1b.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// A JSON string: escapes as JSON needs them, bytes that are not UTF-8 as U+FFFD.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        // The length test comes first, so that a sequence cut off at the end of the text is never
        // read past its last byte.
        bool whole = n > 0 && i + n <= text.size();
        for (size_t k = 1; whole && k < n; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole && n == 3) {
            unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
            // After 0xE0 a low second byte would be an overlong form, and after 0xED a high one
            // would encode a UTF-16 surrogate; neither is valid UTF-8.
            whole = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (whole && n == 4) {
            unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
            // Likewise 0xF0 with a low second byte is overlong, and 0xF4 with a high one lies
            // beyond U+10FFFF.
            whole = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (whole) {
            out.append(text, i, n);
            i += n;
        } else {
            // Only one byte is skipped, so reading resumes at the very next one: 0xC3 followed by
            // 'A' gives U+FFFD and then a normal 'A'.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out + "\"";
}

// The separator is printed before each record rather than after it, so no trailing comma can
// appear; an empty list prints as [].
void PrintJson(const std::vector<const Record*>& records) {
    std::printf("[");
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = *records[i];
        std::printf(
            "%s\n  {\"time\": %s, \"origin\": %s, \"method\": %s, \"outcome\": %s, "
            "\"serial\": %s, \"subject\": %s, \"sha256\": %s, \"detail\": %s}",
            i == 0 ? "" : ",", JsonString(r.time).c_str(), JsonString(r.origin).c_str(),
            JsonString(r.method).c_str(), JsonString(r.outcome).c_str(),
            JsonString(r.serial).c_str(), JsonString(r.subject).c_str(),
            JsonString(r.sha256).c_str(), JsonString(r.detail).c_str());
    }
    std::printf("%s]\n", records.empty() ? "" : "\n");
}

void PrintText(const std::vector<const Record*>& records) {
    if (records.empty())
        std::printf("(no records)\n");
    for (const Record* r : records) {
        std::printf("%s  %-9s  %s  %s\n", r->time.c_str(), Shown(r->outcome).c_str(),
                    Shown(r->method).c_str(), Shown(r->origin).c_str());
        if (!r->serial.empty() || !r->subject.empty())
            std::printf("    certificate %s (%s)\n", Shown(r->serial).c_str(),
                        Shown(r->subject).c_str());
        if (!r->sha256.empty())
            std::printf("    sha256 %s\n", Shown(r->sha256).c_str());
        if (!r->detail.empty())
            std::printf("    %s\n", Shown(r->detail).c_str());
    }
}

}  // namespace

int ShowJournal(const Args& args) {
    std::string home = quill::journal::DefaultHome();
    if (home.empty())
        return Say(kExitInput, "no Quillmark folder: set QUILLMARK_HOME");
    quill::journal::Journal journal(home);
    std::string error;
    if (args.Has("--clear")) {
        // Tested before Clear runs, so a command that mixes --clear with a filter leaves the
        // journal untouched.
        if (args.Has("--since") || args.Has("--origin") || args.Has("--json"))
            return Say(kExitUsage, "--clear takes no other option");
        if (!journal.Clear(&error))
            return Say(kExitInput, "cannot clear the journal: " + error);
        std::printf("journal cleared: %s\n", journal.path().c_str());
        return kExitOk;
    }
    std::string since;
    if (args.Has("--since") && !SinceTime(args.Get("--since"), &since)) {
        return Say(kExitUsage,
                   "--since takes a UTC date and time (2026-12-31, "
                   "2026-12-31T23:30[:15]) or a time back (30m, 12h, 7d), not '" +
                       args.Get("--since") + "'");
    }
    // The shown list points into this vector, so it must stay unchanged until printing is done.
    std::vector<Record> records;
    if (!journal.Read(&records, &error))
        return Say(kExitInput, "cannot read the journal: " + error);
    std::string origin = OriginKey(args.Get("--origin"));
    std::vector<const Record*> shown;
    // The reverse walk alone makes the output newest first; it relies on Read returning the oldest
    // record first.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        // A record stamped exactly at the start time is kept. Without --since the start is empty
        // and nothing is dropped here.
        if (!since.empty() && it->time < since)
            continue;
        if (args.Has("--origin") && OriginKey(it->origin) != origin)
            continue;
        shown.push_back(&*it);
    }
    if (args.Has("--json"))
        PrintJson(shown);
    else
        PrintText(shown);
    return kExitOk;
}

}  // namespace quillcert

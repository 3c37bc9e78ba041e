// Page origins and the allow-lists.
#include "bridge/origins.h"

#include <algorithm>
#include <cctype>

#include "bridge/system.h"

namespace quill::bridge {

namespace {

// Reduces page origins to one canonical spelling and answers whether an allow-list holds them.
// List files are cut into entries, each entry goes through the same canonical form as the origin
// asked about, and so a plain string comparison decides. Whatever has no canonical form becomes an
// empty string, which is neither stored nor allowed.
std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool HostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string CanonicalOrigin(const std::string& origin) {
    std::string o = Lower(origin);
    std::string scheme;
    if (o.compare(0, 8, "https://") == 0) {
        scheme = "https";
    } else if (o.compare(0, 7, "http://") == 0) {
        scheme = "http";
    } else {
        return std::string();
    }
    // The 3 skips "://". One final slash is dropped; any longer path leaves a slash in the host or
    // port, and the character checks below refuse it.
    std::string rest = o.substr(scheme.size() + 3);
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    std::string host = rest, port;
    size_t colon = rest.rfind(':');
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos)
            return std::string();
        host = rest.substr(0, close + 1);
        if (host != "[::1]")
            return std::string();  // IPv6 literals other than loopback are not served
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                return std::string();
            port = rest.substr(close + 2);
        }
    } else if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || (host[0] != '[' && !std::all_of(host.begin(), host.end(), HostChar)))
        return std::string();
    // Refuses a host followed by a bare colon. Bracketed hosts are left out because the colon
    // found there can be one inside the literal.
    if (colon != std::string::npos && port.empty() && host[0] != '[')
        return std::string();
    if (!port.empty()) {
        // At most five digits, so stol cannot overflow; the range is checked on the number itself.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            })) {
            return std::string();
        }
        long n = std::stol(port);
        if (n < 1 || n > 65535)
            return std::string();
        // Writing the number back drops leading zeros, so 0443 and 443 compare equal, and for
        // https both then vanish as the default port.
        port = std::to_string(n);
        if ((scheme == "https" && n == 443) || (scheme == "http" && n == 80))
            port.clear();
    }
    bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
    if (scheme == "http" && !loopback)
        return std::string();
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::vector<ListEntry> ListEntries(const std::string& text) {
    std::vector<ListEntry> entries;
    size_t start = 0, number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Counts skipped lines too, so the number matches what an editor shows.
        ++number;
        // The carriage return is among the blanks, so lists with Windows line ends read the same.
        size_t a = line.find_first_not_of(" \t\r");
        size_t b = line.find_last_not_of(" \t\r");
        if (a == std::string::npos || line[a] == '#')
            continue;
        entries.push_back({number, line.substr(a, b - a + 1)});
    }
    return entries;
}

// Adds to what is already held, so several files can be loaded one after another. Entries without
// a canonical form are passed over and not counted; repeated ones are stored and counted again.
size_t AllowList::Load(const std::string& path) {
    std::string text;
    if (!ReadConfigFile(path, &text))
        return 0;
    size_t added = 0;
    for (const ListEntry& entry : ListEntries(text)) {
        std::string origin = CanonicalOrigin(entry.text);
        if (!origin.empty()) {
            origins_.push_back(origin);
            ++added;
        }
    }
    return added;
}

void AllowList::Add(const std::string& origin) {
    std::string o = CanonicalOrigin(origin);
    if (!o.empty())
        origins_.push_back(o);
}

// Matches the whole origin, port included: a listed host covers neither its subdomains nor its
// other ports.
bool AllowList::Allows(const std::string& origin) const {
    std::string o = CanonicalOrigin(origin);
    return !o.empty() && std::find(origins_.begin(), origins_.end(), o) != origins_.end();
}

}  // namespace quill::bridge

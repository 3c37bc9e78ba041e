// Which page origins may reach the module. An origin is "scheme://host[:port]" with no path;
// https is accepted for any host, http only for the loopback hosts (127.0.0.1, [::1], localhost),
// and only an origin named in an allow-list file passes. Each list holds one origin a line;
// blank lines and lines starting with '#' are skipped; case of scheme and host does not matter.
#pragma once

#include <string>
#include <vector>

namespace quill::bridge {

// The origin in its canonical form (lower-case, no default port), or "" when it is no origin
// the bridge serves at all.
std::string CanonicalOrigin(const std::string& origin);

// One entry of an allow-list text: its line number (from 1) and the line without the blanks
// around it.
struct ListEntry {
    size_t line;
    std::string text;
};
// The entries of an allow-list text, blank lines and comment lines left out.
std::vector<ListEntry> ListEntries(const std::string& text);

class AllowList {
  public:
    // Adds the origins of one list file; a missing file, or one refused by the checks of the
    // home's files (ReadConfigFile), adds nothing. Returns the number added.
    size_t Load(const std::string& path);
    void Add(const std::string& origin);
    bool Allows(const std::string& origin) const;
    size_t size() const { return origins_.size(); }

  private:
    std::vector<std::string> origins_;
};

}  // namespace quill::bridge

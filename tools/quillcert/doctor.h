// quillcert doctor: the check-up of an installation. Every check gives one line: ok, a warning or
// a failure, with what was found and, unless it is ok, what to do about it in words.
#pragma once

#include <string>
#include <vector>

namespace quillcert::doctor {

enum class Status { kOk, kWarning, kFailure };

struct Line {
    Status status;
    std::string check;   // what was checked: "module", "pinentry", "browser Chromium", ...
    std::string detail;  // what was found
    std::string fix;     // what to do, "" when ok
};
using Lines = std::vector<Line>;

inline Line Ok(std::string check, std::string detail) {
    return {Status::kOk, std::move(check), std::move(detail), std::string()};
}
inline Line Warning(std::string check, std::string detail, std::string fix) {
    return {Status::kWarning, std::move(check), std::move(detail), std::move(fix)};
}
inline Line Failure(std::string check, std::string detail, std::string fix) {
    return {Status::kFailure, std::move(check), std::move(detail), std::move(fix)};
}

// The exit status of a check-up, after its worst line.
constexpr int kExitWarning = 8;
constexpr int kExitFailure = 9;

// The checks of this system's own (doctor_posix.cpp, doctor_win32.cpp): the Quillmark folder,
// the keyring, pinentry, and each installed browser's manifest and extension.
void CheckHome(Lines* out);
void CheckKeyring(Lines* out);
void CheckPinentry(Lines* out);
void CheckBrowsers(Lines* out);

// The allow-list files the bridge reads, the administrator's first.
std::vector<std::string> AllowListPaths();

// Reads an allow-list as the bridge does. kRefused, with the reason and its fix in *problem, for
// a file the bridge will not read (on POSIX: an owner or mode that lets others change it).
enum class ListFile { kRead, kMissing, kRefused };
ListFile ReadAllowList(const std::string& path, std::string* text, std::string* problem);

}  // namespace quillcert::doctor

// What every quillcert command shares: the parsed command line, the exit codes, and messages that
// say in words what went wrong.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/win32.h"

namespace quillcert {

// Exit codes, as `quillcert --help` and the manual page list them.
enum ExitCode : int {
    kExitOk = 0,        // done, also when the certificate was already there
    kExitFailed = 1,    // a CryptoAPI call refused the operation
    kExitUsage = 2,     // a bad command line
    kExitInput = 3,     // a file cannot be read or is not what the command takes
    kExitPassword = 4,  // the PKCS#12 password is wrong
    kExitStore = 5,     // the store or the database behind it cannot be opened
    kExitNotFound = 6,  // no certificate with that serial number
    kExitRefused = 7,   // refused: an unknown store name, a container holding another key
};

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--name" -> value ("" for a switch)
    bool Has(const char* name) const { return options.count(name) != 0; }
    std::string Get(const char* name, const std::string& fallback = std::string()) const;
};

// An option the command takes; a switch has no value.
struct OptionSpec {
    const char* name;
    bool takesValue;
};

// Parses argv[first..]; false (message printed) for an unknown option or a missing value.
bool ParseArgs(int argc, char** argv, int first, const std::vector<OptionSpec>& known, Args* out);

std::wstring Wide(const std::string& text);
std::string Narrow(const WCHAR* text);

// The system's description of an error code, without the line break, or "" when it has none.
std::string SystemMessage(DWORD code);

// "what: description (error 0x........)" for the thread's last error, printed on standard error;
// returns code. detail, when given, follows in the parentheses (a path, say).
int Fail(int code, const std::string& what, const std::string& detail = std::string());
// The same with a message of our own and no system error.
int Say(int code, const std::string& message);

// Where the stores and keys are kept, for messages: the database file on the POSIX layer, "" on
// Windows, whose stores are the user's own.
std::string DatabasePath();

}  // namespace quillcert

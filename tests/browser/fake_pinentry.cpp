// A stand-in for pinentry in the bridge's tests: speaks the Assuan lines the bridge sends,
// answers CONFIRM with QUILL_FAKE_CONSENT ("yes" confirms, "broken" fails as a pinentry without a
// display does, anything else cancels; QUILL_FAKE_CONSENT_FILE, when set, names a file whose first
// line is read as that answer at each CONFIRM) and appends
// each CONFIRM with the description it was given (escaped, as sent) to the file
// QUILL_FAKE_CONSENT_LOG. A line over Assuan's 1000 bytes is refused, as pinentry refuses it.
// GETPIN, the PIN dialog of USB keys, answers QUILL_FAKE_PIN (an empty PIN without it) and is
// logged the same way, with the warning (SETERROR) it was given. QUILL_FAKE_CONSENT_STARTS, when
// set, names a file that gets a line each time the program starts; QUILL_FAKE_CONSENT_EXIT=1 makes
// it end right after answering a CONFIRM, as a prompt program closed by the desktop would.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

int main() {
    const char* answer = std::getenv("QUILL_FAKE_CONSENT");
    const char* log = std::getenv("QUILL_FAKE_CONSENT_LOG");
    std::string how = answer != nullptr ? answer : "";
    const char* pin = std::getenv("QUILL_FAKE_PIN");
    std::string description, warning;
    if (const char* starts = std::getenv("QUILL_FAKE_CONSENT_STARTS")) {
        if (FILE* f = std::fopen(starts, "ab")) {
            std::fputs("start\n", f);
            std::fclose(f);
        }
    }
    const char* exitAfter = std::getenv("QUILL_FAKE_CONSENT_EXIT");
    const bool once = exitAfter != nullptr && std::string(exitAfter) == "1";
    std::cout << "OK Pleased to meet you" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > 1000) {
            // As the Assuan library answers a line over its limit.
            std::cout << "ERR 83886343 Line too long <Pinentry>" << std::endl;
            continue;
        }
        if (line.compare(0, 8, "SETDESC ") == 0)
            description = line.substr(8);
        if (line.compare(0, 9, "SETERROR ") == 0)
            warning = line.substr(9);
        if (line == "GETPIN") {
            if (log != nullptr) {
                if (FILE* f = std::fopen(log, "ab")) {
                    std::fprintf(f, "GETPIN %s%s%s\n", description.c_str(),
                                 warning.empty() ? "" : " WARNING ", warning.c_str());
                    std::fclose(f);
                }
            }
            if (pin != nullptr)
                std::cout << "D " << pin << "\n";
            std::cout << "OK" << std::endl;
            continue;
        }
        if (line == "CONFIRM") {
            // The answer may come from a file the test changes between prompts.
            if (const char* file = std::getenv("QUILL_FAKE_CONSENT_FILE")) {
                std::ifstream in(file);
                std::getline(in, how);
            }
            if (log != nullptr) {
                if (FILE* f = std::fopen(log, "ab")) {
                    std::fprintf(f, "CONFIRM %s\n", description.c_str());
                    std::fclose(f);
                }
            }
            if (how == "yes")
                std::cout << "OK" << std::endl;
            else if (how == "broken")
                std::cout << "ERR 83918950 Inappropriate ioctl for device <Pinentry>" << std::endl;
            else
                std::cout << "ERR 83886179 Operation cancelled <Pinentry>" << std::endl;
            if (once)
                return 0;
        } else if (line == "BYE") {
            std::cout << "OK closing connection" << std::endl;
            return 0;
        } else {
            std::cout << "OK" << std::endl;
        }
    }
    return 0;
}

// The consent prompt: a small Assuan client for pinentry, or the Windows message box.
#include "bridge/consent.h"

#include <cstdio>
#include <cstdlib>

#include "bridge/system.h"
#include "quillhost/system.h"

namespace quill::bridge {

namespace {

const char kTitle[] = "Quillmark";

// Reads replies up to the one that ends the command: true for OK, false for ERR or a broken pipe.
bool Reply(Child& child, std::string* error) {
    std::string line;
    while (child.ReadLine(&line)) {
        if (line == "OK" || line.compare(0, 3, "OK ") == 0)
            return true;
        if (line.compare(0, 4, "ERR ") == 0 || line == "ERR") {
            *error = line;
            return false;
        }
        if (line.compare(0, 8, "INQUIRE ") == 0) {
            // Nothing we send needs more data; cancel what it asks for.
            if (!child.Write("CAN\n"))
                break;
            continue;
        }
        // Status ("S "), data ("D ") and comment ("#") lines.
    }
    *error = "the prompt program ended";
    return false;
}

// An "ERR code" line for the user's no: the cancel button (GPG_ERR_CANCELED) or a CONFIRM not
// confirmed (GPG_ERR_NOT_CONFIRMED), from any error source (the high bits).
bool UserDeclined(const std::string& line) {
    if (line.compare(0, 4, "ERR ") != 0)
        return false;
    unsigned long code = std::strtoul(line.c_str() + 4, nullptr, 10) & 0xFFFF;
    return code == 99 || code == 114;
}

bool Command(Child& child, const std::string& line, std::string* error) {
    if (!child.Write(line + "\n")) {
        *error = "the prompt program ended";
        return false;
    }
    return Reply(child, error);
}

}  // namespace

std::string AssuanEscape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '%' || c < 0x20) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

ConsentPrompt::ConsentPrompt() = default;

ConsentPrompt::~ConsentPrompt() {
    if (child_ != nullptr)
        child_->Write("BYE\n");
}

// Starts the program and sets what stays the same for every question.
bool ConsentPrompt::Start(const std::string& program, std::string* error) {
    child_ = Child::Start(program, error);
    if (child_ == nullptr)
        return false;
    bool ready = Reply(*child_, error);  // the greeting
    for (const std::string& setup : {"SETTITLE " + AssuanEscape(kTitle), std::string("SETOK Allow"),
                                     std::string("SETCANCEL Deny")}) {
        ready = ready && Command(*child_, setup, error);
    }
    if (!ready)
        child_.reset();
    return ready;
}

Answer ConsentPrompt::Ask(const std::string& question, std::string* error) {
    std::string program;
    bool configured = host::GetEnvironment("QUILLMARK_PINENTRY", &program) && !program.empty();
#ifdef _WIN32
    if (!configured) {
        bool yes = false;
        if (!AskWithMessageBox(kTitle, question, &yes)) {
            *error = "no message box could be shown";
            return Answer::kNoPrompt;
        }
        return yes ? Answer::kYes : Answer::kNo;
    }
#endif
    if (!configured)
        program = "pinentry";
    const std::string describe = "SETDESC " + AssuanEscape(question);
    // A program kept from an earlier question may have ended since (closed by the desktop, say):
    // then it is started anew, before anything is asked.
    bool described = child_ != nullptr && Command(*child_, describe, error);
    if (!described) {
        child_.reset();
        if (!Start(program, error))
            return Answer::kNoPrompt;
        if (!Command(*child_, describe, error)) {
            child_.reset();
            return Answer::kNoPrompt;
        }
    }
    // CONFIRM answers OK for yes; ERR (cancelled, or "not confirmed") for no.
    if (!child_->Write("CONFIRM\n")) {
        *error = "the prompt program ended";
        child_.reset();
        return Answer::kNoPrompt;
    }
    std::string why;
    if (Reply(*child_, &why))
        return Answer::kYes;
    if (!UserDeclined(why)) {
        *error = why;  // no answer from the user (no display, a broken program): ask again later
        child_.reset();
        return Answer::kNoPrompt;
    }
    child_->Write("BYE\n");
    child_.reset();
    return Answer::kNo;
}

}  // namespace quill::bridge

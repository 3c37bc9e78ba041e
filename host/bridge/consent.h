// Asking the user whether a page may use a private key: pinentry's CONFIRM over the Assuan
// protocol (the program in QUILLMARK_PINENTRY, default "pinentry"); on Windows, without
// QUILLMARK_PINENTRY, a message box.
#pragma once

#include <memory>
#include <string>

namespace quill::bridge {

enum class Answer { kYes, kNo, kNoPrompt };

class Child;

// The consent prompt of one page object. The prompt program is started at the first question and
// kept for the later ones: every question is its own CONFIRM, with its own description, answered
// by the user; only starting the program again is saved. A program that has ended since is
// started anew; one that did not answer yes is not kept.
class ConsentPrompt {
  public:
    ConsentPrompt();
    ~ConsentPrompt();
    ConsentPrompt(const ConsentPrompt&) = delete;
    ConsentPrompt& operator=(const ConsentPrompt&) = delete;

    // Asks the question (consent_text.h) once; kNoPrompt when no prompt could be shown, with
    // *error saying why.
    Answer Ask(const std::string& question, std::string* error);

  private:
    bool Start(const std::string& program, std::string* error);
    std::unique_ptr<Child> child_;
};

// Assuan's percent escaping of a parameter: '%', CR, LF and other control characters.
std::string AssuanEscape(const std::string& text);

}  // namespace quill::bridge

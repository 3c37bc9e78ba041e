// Asking the user whether a page may use a private key: pinentry's CONFIRM over the Assuan
// protocol (the program in QUILLMARK_PINENTRY, default "pinentry"); on Windows, without
// QUILLMARK_PINENTRY, a message box.
#pragma once

#include <string>

namespace quill::bridge {

enum class Answer { kYes, kNo, kNoPrompt };

// Asks the question (consent_text.h) once; kNoPrompt when no prompt could be shown, with *error
// saying why.
Answer AskConsent(const std::string& question, std::string* error);

// Assuan's percent escaping of a parameter: '%', CR, LF and other control characters.
std::string AssuanEscape(const std::string& text);

}  // namespace quill::bridge

// PINs for USB-key providers come from the user through pinentry, the Assuan-speaking PIN dialog of
// GnuPG: the program named by QUILLMARK_PINENTRY, else `pinentry` on PATH. Nothing else ever
// supplies a PIN: page script cannot, and no PIN is logged, kept or copied into ordinary strings.
#pragma once

#include <cstddef>
#include <string>

#include "windows.h"

namespace quill::posix {

// A PIN as the dialog gave it: a fixed buffer, wiped when it goes, never reallocated (so no copy
// is left behind in freed memory).
class Secret {
  public:
    static constexpr size_t kCapacity = 256;

    Secret() = default;
    ~Secret() { Clear(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    const char* data() const { return bytes_; }
    size_t size() const { return size_; }
    // False when the secret would outgrow its buffer.
    bool Append(char c);
    void Clear();

  private:
    char bytes_[kCapacity] = {};
    size_t size_ = 0;
};

struct PinPrompt {
    std::string title;        // window title
    std::string description;  // what the PIN is for: the key's label and serial number
    std::string prompt;       // the text beside the entry field
    std::string error;        // shown above the description, e.g. after a wrong PIN
    bool repeat = false;      // ask twice and compare (a new PIN)
};

// Asks the user for one PIN. ERROR_SUCCESS with the PIN in *pin; SCARD_W_CANCELLED_BY_USER when
// the user cancelled (or closed) the dialog; ERROR_FILE_NOT_FOUND when no pinentry program can be
// started; NTE_FAIL when it does not speak the protocol. The reason goes to the debugger output.
DWORD AskPin(const PinPrompt& prompt, Secret* pin);

// Assuan's escaping of a parameter: '%', CR and LF as %XX; for tests.
std::string AssuanEscape(const std::string& text);

}  // namespace quill::posix

// The words of the consent prompt: what the page asks to do with a private key, in plain words,
// with everything the user needs to judge it (the origin; the certificate; the text or the file
// with its size and SHA-256; the key to be made; the USB key). Text that comes from the page is
// shown as characters that cannot hide or reorder anything (no control or direction characters)
// and cut to a length that fits the prompt.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/crypto.h"

namespace quill::bridge {

struct KeyUse {
    enum class Action {
        kSignText,
        kSignMessage,
        kSignFile,
        kKeyRequest,
        kImportCert,
        kChangePin,
        kOther,  // any other use of the key: named by its method
    };
    Action action = Action::kSignText;
    std::string origin;
    std::string method;

    // The certificate whose key signs (or, for kImportCert, the certificate to be stored).
    bool haveCert = false;
    CertSummary cert;
    std::string certWanted;  // the serial number the page gave, when no certificate was found

    // kSignText, kSignMessage: the text; kSignFile: the file as the page names it and its size.
    std::string text;
    std::string fileName;
    uint64_t fileSize = 0;
    std::string sha256;  // of the text or the file's bytes

    // kKeyRequest.
    std::string provider, container, subject;
    int keySpec = 1, keyType = 0;

    // kChangePin.
    int keyIndex = 0;
    std::string keySerial;
};

// The prompt's text. Its Assuan-escaped form stays within maxEscaped bytes (pinentry takes lines
// of 1000 bytes at most): the text's first lines are shortened until it fits.
std::string ConsentText(const KeyUse& use, size_t maxEscaped = 900);

// Page text made safe to show: invalid UTF-8 as U+FFFD, control and direction-changing characters
// as U+FFFD (line feeds kept when keepLines), at most maxChars characters ("..." after a cut).
std::string Printable(const std::string& text, size_t maxChars, bool keepLines = false);

}  // namespace quill::bridge

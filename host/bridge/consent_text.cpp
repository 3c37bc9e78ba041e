// The consent prompt's words (consent_text.h).
#include "bridge/consent_text.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bridge/consent.h"
#include "bridge/json.h"

namespace quill::bridge {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

// The code point at i of valid UTF-8, and its length.
uint32_t Decode(const std::string& s, size_t i, size_t* n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        *n = 1;
        return c;
    }
    *n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = c & (0x7F >> *n);
    for (size_t k = 1; k < *n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// Characters that hide text or change the order it is shown in: controls, the bidirectional
// embeddings, overrides and isolates, the line and paragraph separators, a byte order mark.
bool Misleading(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// Printable's work; *cut tells whether characters were left out. Only the text's first bytes are
// looked at: a character takes at most 4 of them (a CR LF counts as one), so the first
// 4 * (maxChars + 2) bytes decide what is shown and whether more follows, however long the text.
std::string Shown(const std::string& text, size_t maxChars, bool keepLines, bool* cut) {
    const size_t enough = maxChars < SIZE_MAX / 4 - 2 ? 4 * (maxChars + 2) : SIZE_MAX;
    std::string valid = json::ToUtf8(std::string_view(text).substr(0, enough)), out;
    size_t chars = 0;
    if (cut != nullptr)
        *cut = false;
    for (size_t i = 0, n = 0; i < valid.size(); i += n) {
        uint32_t cp = Decode(valid, i, &n);
        if (chars == maxChars) {
            if (cut != nullptr)
                *cut = true;
            else
                out += "...";
            break;
        }
        if (cp == '\r' && keepLines && i + 1 < valid.size() && valid[i + 1] == '\n')
            continue;  // a CR LF line break is shown as one
        ++chars;
        if (cp == '\n' && keepLines)
            out.push_back('\n');
        else if (cp == '\t' || cp == '\n')
            out.push_back(' ');
        else if (Misleading(cp))
            out += kReplacement;
        else
            out.append(valid, i, n);
    }
    return out;
}

std::string Quoted(const std::string& text, size_t maxChars) {
    return "\"" + Shown(text, maxChars, false, nullptr) + "\"";
}

// 1234567 as "1,234,567".
std::string Grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string Bytes(uint64_t n) {
    return Grouped(n) + (n == 1 ? " byte" : " bytes");
}

// The first lines of a text, each cut to width characters, each after "  | ", and "  | ..." when
// more of the text follows.
std::string FirstLines(const std::string& text, size_t lines, size_t width) {
    bool cut = false;
    std::string shown = Shown(text, lines * (width + 1), true, &cut), out;
    size_t at = 0;
    for (size_t count = 0; count < lines; ++count) {
        size_t nl = shown.find('\n', at);
        out += "  | " + Shown(shown.substr(at, nl - at), width, false, nullptr) + "\n";
        if (nl == std::string::npos)
            return cut ? out + "  | ...\n" : out;
        at = nl + 1;
    }
    return at >= shown.size() && !cut ? out : out + "  | ...\n";
}

std::string Certificate(const KeyUse& use, size_t names) {
    if (!use.haveCert) {
        return "Certificate: none found" +
               (use.certWanted.empty()
                    ? std::string(" (the page chose none)")
                    : " for the serial number " + Quoted(use.certWanted, 2 * names)) +
               "\n";
    }
    const CertSummary& c = use.cert;
    return "Certificate: " + Printable(c.subject, names) + ", issued by " +
           Printable(c.issuer, names) + "\n  serial number " + Printable(c.serial, 84) +
           ", valid until " + (c.notAfter.empty() ? std::string("(unknown)") : c.notAfter) + "\n";
}

std::string KeyKind(int keyType, int keySpec) {
    std::string kind = keyType == 2   ? "an SM2 key"
                       : keyType == 1 ? "an RSA 2048 key"
                                      : "an RSA 1024 key";
    return kind + (keySpec == 2 ? " for signing" : " for key exchange");
}

std::string Compose(const KeyUse& use, size_t lines, size_t width, size_t names) {
    const std::string site = "The web site " + Printable(use.origin, 80) + " asks to ";
    std::string text;
    switch (use.action) {
        case KeyUse::Action::kSignText:
        case KeyUse::Action::kSignMessage:
            text = site +
                   (use.action == KeyUse::Action::kSignMessage
                        ? "sign a text (as a signed PKCS#7 message)"
                        : "sign a text") +
                   " with your private key.\n\n" + Certificate(use, names) +
                   "\nThe text: " + Bytes(use.text.size()) + ", SHA-256 " + use.sha256 + "\n";
            if (lines > 0 && !use.text.empty())
                text += FirstLines(use.text, lines, width);
            text += "\nAllow this signature?";
            break;
        case KeyUse::Action::kSignFile:
            text = site + "sign the file " +
                   (use.fileName.empty() ? std::string("(the page gives it no name)")
                                         : Quoted(use.fileName, names)) +
                   " with your private key.\n\n" + Certificate(use, names) +
                   "\nThe file: " + Bytes(use.fileSize) + ", SHA-256 " + use.sha256 +
                   "\n  (the name is the one the page gives)\n\nAllow this signature?";
            break;
        case KeyUse::Action::kKeyRequest:
            text = site + "create a key and a certificate request.\n\nThe key: " +
                   KeyKind(use.keyType, use.keySpec) + ",\n  in the container " +
                   Quoted(use.container, names) + " of " + Quoted(use.provider, names) +
                   "\nThe request's subject: " + Printable(use.subject, 2 * names) +
                   "\n\nAllow it?";
            break;
        case KeyUse::Action::kImportCert:
            text = site + "store a certificate with the key it had created.\n\n" +
                   (use.haveCert ? Certificate(use, names)
                                 : "Certificate: not one this computer can read\n") +
                   "\nAllow it?";
            break;
        case KeyUse::Action::kChangePin:
            text = site + "change the USB key's PIN.\n\nThe USB key: number " +
                   std::to_string(use.keyIndex) +
                   (use.keySerial.empty() ? std::string(" (its serial number is unknown)")
                                          : ", serial number " + Quoted(use.keySerial, names)) +
                   "\n\nAllow it?";
            break;
        case KeyUse::Action::kOther:
            text = site + "use your private key (" + Printable(use.method, 40) + ").\n\nAllow it?";
            break;
    }
    return text;
}

}  // namespace

std::string Printable(const std::string& text, size_t maxChars, bool keepLines) {
    return Shown(text, maxChars, keepLines, nullptr);
}

std::string ConsentText(const KeyUse& use, size_t maxEscaped) {
    // Fewer and shorter lines of the text, then shorter names, until the prompt fits: at the
    // last shape every part is short enough for any text.
    const size_t shapes[][3] = {{4, 72, 48}, {3, 60, 48}, {2, 40, 48}, {1, 30, 40},
                                {0, 0, 32},  {0, 0, 20},  {0, 0, 10}};
    std::string text;
    for (const auto& shape : shapes) {
        text = Compose(use, shape[0], shape[1], shape[2]);
        if (AssuanEscape(text).size() <= maxEscaped)
            break;
    }
    return text;
}

}  // namespace quill::bridge

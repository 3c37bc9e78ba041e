// CryptBinaryToStringA/W: binary as text. Base64 in lines of 64 characters, alone or between the
// PEM lines of a certificate, a request or a CRL; hexadecimal bytes (16 a line, a second space
// after the eighth), with their characters beside them, or as one run of digits; or the bytes
// themselves. Lines end with CR LF, LF alone with CRYPT_STRING_NOCR, nothing with
// CRYPT_STRING_NOCRLF.
#include <string>

#include "entry_point.h"
#include "quill_base64.h"
#include "wincrypt.h"

namespace quill::posix {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kLineLength = 64;
constexpr size_t kHexPerLine = 16;

std::string Base64(const BYTE* data, DWORD size, const char* lineEnd) {
    std::string text = quill::base64::Encode(data, size, kLineLength, lineEnd);
    if (quill::base64::EncodedLength(size) % kLineLength != 0)
        text += lineEnd;  // the last line is ended too
    return text;
}

void PutHex(BYTE b, std::string* text) {
    text->push_back(kHex[b >> 4]);
    text->push_back(kHex[b & 15]);
}

// "41 4e ... 9c  a9 b6 ...": 16 bytes a line; without line ends one run, single spaces between.
// With ascii, each line also shows its bytes as characters ('.' for those that do not print),
// after three spaces, the hexadecimal part padded to the width of a full line.
std::string Hex(const BYTE* data, DWORD size, const char* lineEnd, bool ascii) {
    const bool oneRun = *lineEnd == '\0' && !ascii;
    std::string text;
    for (DWORD start = 0; start < size; start += kHexPerLine) {
        const DWORD count = std::min<DWORD>(kHexPerLine, size - start);
        std::string line;
        for (DWORD i = 0; i < count; ++i) {
            if (i != 0)
                line += (i == 8 && !oneRun) ? "  " : " ";
            PutHex(data[start + i], &line);
        }
        if (ascii) {
            line.resize(kHexPerLine * 3, ' ');
            line += "   ";
            for (DWORD i = 0; i < count; ++i) {
                const BYTE b = data[start + i];
                line.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
            }
        }
        if (oneRun && start != 0)
            text.push_back(' ');
        text += line;
        text += lineEnd;
    }
    return text;
}

std::string HexRaw(const BYTE* data, DWORD size, const char* lineEnd) {
    std::string text;
    for (DWORD i = 0; i < size; ++i)
        PutHex(data[i], &text);
    return text + lineEnd;
}

std::string Pem(const char* label, const BYTE* data, DWORD size, const char* lineEnd) {
    return std::string("-----BEGIN ") + label + "-----" + lineEnd + Base64(data, size, lineEnd) +
           "-----END " + label + "-----" + lineEnd;
}

// The text of a format, in *text; false for a format this layer does not write.
bool Render(const BYTE* data, DWORD size, DWORD flags, std::string* text) {
    const char* lineEnd = (flags & CRYPT_STRING_NOCRLF) ? ""
                          : (flags & CRYPT_STRING_NOCR) ? "\n"
                                                        : "\r\n";
    switch (flags & ~(CRYPT_STRING_NOCR | CRYPT_STRING_NOCRLF)) {
        case CRYPT_STRING_BASE64:
            *text = Base64(data, size, lineEnd);
            return true;
        case CRYPT_STRING_BASE64HEADER:
            *text = Pem("CERTIFICATE", data, size, lineEnd);
            return true;
        case CRYPT_STRING_BASE64REQUESTHEADER:
            *text = Pem("NEW CERTIFICATE REQUEST", data, size, lineEnd);
            return true;
        case CRYPT_STRING_BASE64X509CRLHEADER:
            *text = Pem("X509 CRL", data, size, lineEnd);
            return true;
        case CRYPT_STRING_HEX:
            *text = Hex(data, size, lineEnd, false);
            return true;
        case CRYPT_STRING_HEXASCII:
            *text = Hex(data, size, lineEnd, true);
            return true;
        case CRYPT_STRING_HEXRAW:
            *text = HexRaw(data, size, lineEnd);
            return true;
        default:
            return false;
    }
}

// The protocol of both entry points, in characters of type Char: the size query counts the
// terminator, a filled buffer's count leaves it out; CRYPT_STRING_BINARY copies the bytes, with
// no terminator counted.
template <typename Char>
BOOL BinaryToString(const BYTE* data, DWORD size, DWORD flags, Char* out, DWORD* outChars) {
    if ((data == nullptr && size != 0) || outChars == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const bool binary = (flags & ~(CRYPT_STRING_NOCR | CRYPT_STRING_NOCRLF)) == CRYPT_STRING_BINARY;
    std::string text;
    if (binary)
        text.assign(reinterpret_cast<const char*>(data), size);
    else if (data == nullptr || !Render(data, size, flags, &text))
        return Fail(ERROR_INVALID_PARAMETER);
    if (binary && sizeof(Char) != 1)
        return Fail(ERROR_INVALID_PARAMETER);  // bytes are no wide text
    const DWORD terminator = binary ? 0 : 1;
    const DWORD needed = static_cast<DWORD>(text.size()) + terminator;
    if (out == nullptr) {
        *outChars = needed;
        return TRUE;
    }
    if (*outChars < needed) {
        *outChars = needed;
        return Fail(ERROR_MORE_DATA);
    }
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<Char>(static_cast<unsigned char>(text[i]));
    if (!binary)
        out[text.size()] = 0;
    *outChars = static_cast<DWORD>(text.size());
    return TRUE;
}

}  // namespace
}  // namespace quill::posix

using namespace quill::posix;

extern "C" BOOL WINAPI CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                                            LPSTR pszString, DWORD* pcchString) {
    const Call call = Called(__func__, pbBinary, cbBinary, dwFlags, pszString, pcchString);
    return Guard(Channel::kText, call, FALSE, [&]() -> BOOL {
        return BinaryToString(pbBinary, cbBinary, dwFlags, pszString, pcchString);
    });
}

extern "C" BOOL WINAPI CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                                            LPWSTR pszString, DWORD* pcchString) {
    const Call call = Called(__func__, pbBinary, cbBinary, dwFlags, pszString, pcchString);
    return Guard(Channel::kText, call, FALSE, [&]() -> BOOL {
        return BinaryToString(pbBinary, cbBinary, dwFlags, pszString, pcchString);
    });
}

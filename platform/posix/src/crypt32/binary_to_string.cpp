// CryptBinaryToStringA: binary as base64 text, in lines of 64 characters each ended by CR LF
// (LF alone with CRYPT_STRING_NOCR, no line breaks with CRYPT_STRING_NOCRLF).
#include <string>

#include "entry_point.h"
#include "wincrypt.h"

namespace quill::posix {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 64;

std::string Base64(const BYTE* data, DWORD size, const char* lineEnd) {
    std::string text;
    text.reserve((size + 2) / 3 * 4 + (size / 48 + 1) * 2);
    size_t onLine = 0;
    auto put = [&](char c) {
        text.push_back(c);
        if (++onLine == kLineLength) {
            text += lineEnd;
            onLine = 0;
        }
    };
    for (DWORD i = 0; i < size; i += 3) {
        const DWORD left = size - i;
        const uint32_t group = (uint32_t{data[i]} << 16) |
                               (left > 1 ? uint32_t{data[i + 1]} << 8 : 0) |
                               (left > 2 ? uint32_t{data[i + 2]} : 0);
        put(kAlphabet[(group >> 18) & 0x3F]);
        put(kAlphabet[(group >> 12) & 0x3F]);
        put(left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        put(left > 2 ? kAlphabet[group & 0x3F] : '=');
    }
    if (onLine != 0)
        text += lineEnd;
    return text;
}

}  // namespace
}  // namespace quill::posix

using namespace quill::posix;

extern "C" BOOL WINAPI CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                                            LPSTR pszString, DWORD* pcchString) {
    const Call call = Called(__func__, pbBinary, cbBinary, dwFlags, pszString, pcchString);
    return Guard(Channel::kText, call, FALSE, [&]() -> BOOL {
        const DWORD format = dwFlags & ~(CRYPT_STRING_NOCR | CRYPT_STRING_NOCRLF);
        if (pbBinary == nullptr || pcchString == nullptr || format != CRYPT_STRING_BASE64)
            return Fail(ERROR_INVALID_PARAMETER);
        const char* lineEnd = (dwFlags & CRYPT_STRING_NOCRLF) ? ""
                              : (dwFlags & CRYPT_STRING_NOCR) ? "\n"
                                                              : "\r\n";
        const std::string text = Base64(pbBinary, cbBinary, lineEnd);
        // The size query counts the terminator; the text itself is counted without it.
        const DWORD needed = static_cast<DWORD>(text.size() + 1);
        if (pszString == nullptr) {
            *pcchString = needed;
            return TRUE;
        }
        if (*pcchString < needed) {
            *pcchString = needed;
            return Fail(ERROR_MORE_DATA);
        }
        text.copy(pszString, text.size());
        pszString[text.size()] = '\0';
        *pcchString = needed - 1;
        return TRUE;
    });
}

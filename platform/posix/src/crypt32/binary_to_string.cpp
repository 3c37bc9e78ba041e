// CryptBinaryToStringA: binary as base64 text, in lines of 64 characters each ended by CR LF
// (LF alone with CRYPT_STRING_NOCR, no line breaks with CRYPT_STRING_NOCRLF).
#include <string>

#include "entry_point.h"
#include "quill_base64.h"
#include "wincrypt.h"

namespace {
constexpr size_t kLineLength = 64;
}  // namespace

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
        std::string text = quill::base64::Encode(pbBinary, cbBinary, kLineLength, lineEnd);
        if (quill::base64::EncodedLength(cbBinary) % kLineLength != 0)
            text += lineEnd;  // the last line is ended too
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

// MultiByteToWideChar and WideCharToMultiByte between UTF-8 (CP_UTF8, and CP_ACP, which is UTF-8
// on this layer) and wide text, which is UTF-32 here. Windows' rules: a count of -1 takes the
// text with its terminator, an output size of 0 asks for the size, a too small buffer fails with
// ERROR_INSUFFICIENT_BUFFER, and malformed input becomes U+FFFD unless the caller asks for an
// error.
#include <windows.h>

#include <climits>
#include <cstring>
#include <cwchar>

#include "entry_point.h"
#include "utf8.h"

using namespace quill::posix;

namespace {

constexpr char32_t kReplacement = utf8::kReplacement;

bool IsSupportedCodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_UTF8;
}

bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                          int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
    const Call call = Called(__func__, CodePage, dwFlags, lpMultiByteStr, cbMultiByte,
                             lpWideCharStr, cchWideChar);
    return Guard(Channel::kText, call, 0, [&]() -> int {
        if (!IsSupportedCodePage(CodePage))
            return Fail(ERROR_INVALID_PARAMETER);
        const DWORD allowed =
            CodePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : (MB_ERR_INVALID_CHARS | MB_PRECOMPOSED);
        if ((dwFlags & ~allowed) != 0)
            return Fail(ERROR_INVALID_FLAGS);
        if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
            (cchWideChar > 0 && lpWideCharStr == nullptr)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }

        const unsigned char* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
        const size_t n =
            cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
        const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
        size_t written = 0;
        for (size_t i = 0; i < n;) {
            const utf8::Decoded d = utf8::Decode(s + i, n - i);
            const char32_t cp = d.cp;
            i += d.length;
            if (!d.valid && strict)
                return Fail(ERROR_NO_UNICODE_TRANSLATION);
            if (written == static_cast<size_t>(INT_MAX))
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            if (cchWideChar > 0) {
                if (written == static_cast<size_t>(cchWideChar))
                    return Fail(ERROR_INSUFFICIENT_BUFFER);
                lpWideCharStr[written] = static_cast<WCHAR>(cp);
            }
            ++written;
        }
        return static_cast<int>(written);
    });
}

extern "C" int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                          int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                          LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    const Call call = Called(__func__, CodePage, dwFlags, lpWideCharStr, cchWideChar,
                             lpMultiByteStr, cbMultiByte, lpDefaultChar, lpUsedDefaultChar);
    return Guard(Channel::kText, call, 0, [&]() -> int {
        if (!IsSupportedCodePage(CodePage))
            return Fail(ERROR_INVALID_PARAMETER);
        if (CodePage == CP_UTF8) {
            if ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
                return Fail(ERROR_INVALID_FLAGS);
            }
            // As on Windows, UTF-8 has no default character.
            if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
                return Fail(ERROR_INVALID_PARAMETER);
            }
        } else if ((dwFlags & ~static_cast<DWORD>(WC_NO_BEST_FIT_CHARS)) != 0) {
            return Fail(ERROR_INVALID_FLAGS);
        }
        if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
            (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }

        const size_t n =
            cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
        const bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
        const unsigned char defaultChar =
            lpDefaultChar != nullptr ? static_cast<unsigned char>(*lpDefaultChar) : '?';
        bool usedDefault = false;
        size_t written = 0;
        for (size_t i = 0; i < n; ++i) {
            char32_t cp = static_cast<char32_t>(lpWideCharStr[i]);
            if (cp < 0x80 && written < static_cast<size_t>(INT_MAX)) {
                // ASCII, most of what is converted, byte for byte.
                if (cbMultiByte > 0) {
                    if (written == static_cast<size_t>(cbMultiByte))
                        return Fail(ERROR_INSUFFICIENT_BUFFER);
                    lpMultiByteStr[written] = static_cast<char>(cp);
                }
                ++written;
                continue;
            }
            // Tolerate UTF-16 pairs that reached a wide string unconverted.
            if (IsHighSurrogate(cp) && i + 1 < n &&
                IsLowSurrogate(static_cast<char32_t>(lpWideCharStr[i + 1]))) {
                cp = 0x10000 + ((cp - 0xD800) << 10) +
                     (static_cast<char32_t>(lpWideCharStr[i + 1]) - 0xDC00);
                ++i;
            }
            unsigned char bytes[4];
            size_t length;
            if (IsHighSurrogate(cp) || IsLowSurrogate(cp) || cp > 0x10FFFF) {
                if (strict)
                    return Fail(ERROR_NO_UNICODE_TRANSLATION);
                if (CodePage == CP_UTF8) {
                    length = utf8::Encode(kReplacement, bytes);
                } else {
                    bytes[0] = defaultChar;
                    length = 1;
                    usedDefault = true;
                }
            } else {
                length = utf8::Encode(cp, bytes);
            }
            if (written + length > static_cast<size_t>(INT_MAX)) {
                return Fail(ERROR_INSUFFICIENT_BUFFER);  // the count would not fit the result
            }
            if (cbMultiByte > 0) {
                if (written + length > static_cast<size_t>(cbMultiByte)) {
                    return Fail(ERROR_INSUFFICIENT_BUFFER);
                }
                std::memcpy(lpMultiByteStr + written, bytes, length);
            }
            written += length;
        }
        if (lpUsedDefaultChar != nullptr)
            *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
        return static_cast<int>(written);
    });
}

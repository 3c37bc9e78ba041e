// MultiByteToWideChar and WideCharToMultiByte between UTF-8 (CP_UTF8, and CP_ACP, which is UTF-8
// on this layer) and wide text, which is UTF-32 here. Windows' rules: a count of -1 takes the
// text with its terminator, an output size of 0 asks for the size, a too small buffer fails with
// ERROR_INSUFFICIENT_BUFFER, and malformed input becomes U+FFFD unless the caller asks for an
// error.
#include <windows.h>

#include <climits>
#include <cstring>
#include <cwchar>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Both accepted pages convert as UTF-8. They differ in the flags they allow and, towards bytes, in
// what replaces a character that cannot be encoded.
bool IsSupportedCodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_UTF8;
}

// Decodes the character at s (n > 0 bytes available) into *cp and returns the bytes it takes. A
// malformed sequence takes its longest valid prefix (at least one byte), the Unicode practice
// that Windows follows, and sets *cp to U+FFFD with *valid false.
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t* cp, bool* valid) {
    const unsigned char c = s[0];
    *valid = true;
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t need;
    char32_t v;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        v = c & 0x0F;
        if (c == 0xE0)
            lo = 0xA0;  // no overlong forms
        if (c == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        v = c & 0x07;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        *cp = kReplacement;
        *valid = false;
        return 1;
    }
    for (size_t i = 1; i <= need; ++i) {
        if (i >= n || s[i] < lo || s[i] > hi) {
            *cp = kReplacement;
            *valid = false;
            return i;
        }
        lo = 0x80;
        hi = 0xBF;
        v = (v << 6) | (s[i] & 0x3F);
    }
    *cp = v;
    return need + 1;
}

// Encodes cp (a valid scalar value) into out, returning its length (1 to 4).
size_t EncodeUtf8(char32_t cp, unsigned char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

}  // namespace

extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                          int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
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
        char32_t cp;
        bool valid;
        i += DecodeUtf8(s + i, n - i, &cp, &valid);
        if (!valid && strict)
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
}

extern "C" int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                          int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                          LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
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
                length = EncodeUtf8(kReplacement, bytes);
            } else {
                bytes[0] = defaultChar;
                length = 1;
                usedDefault = true;
            }
        } else {
            length = EncodeUtf8(cp, bytes);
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
}

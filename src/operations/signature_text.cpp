#include "operations/signature_text.h"

#include <cstdlib>

#include "engine/algorithms.h"
#include "report/error_report.h"

namespace {

const char kUpperHex[] = "0123456789ABCDEF";
constexpr DWORD kSm2IntegerLength = kSm2SignatureLength / 2;

char* PutByte(char* out, BYTE b) {
    *out++ = kUpperHex[b >> 4];
    *out++ = kUpperHex[b & 0x0F];
    return out;
}

// Writes bytes [first, first + count) from the last to the first.
char* PutReversed(char* out, const BYTE* first, DWORD count) {
    // The test runs before the decrement, so the unsigned i goes from count - 1 down to 0, and a
    // count of 0 writes nothing.
    for (DWORD i = count; i-- > 0;)
        out = PutByte(out, first[i]);
    return out;
}

// One DER INTEGER of 32 little-endian bytes into out, in the only form DER allows: leading zero
// bytes dropped (one kept for zero) and a 0x00 in front of a set top bit. Its length.
DWORD PutSm2Integer(BYTE* out, const BYTE* value) {
    DWORD n = kSm2IntegerLength;
    while (n > 1 && value[n - 1] == 0)
        --n;
    const bool pad = (value[n - 1] & 0x80) != 0;
    DWORD at = 0;
    out[at++] = 0x02;
    out[at++] = static_cast<BYTE>(n + (pad ? 1 : 0));
    if (pad)
        out[at++] = 0x00;
    for (DWORD i = n; i-- > 0;)
        out[at++] = value[i];
    return at;
}

}  // namespace

char* RsaSignatureText(const BYTE* signature, DWORD length) {
    // Two digits per byte plus the terminator. A length of 0 gives an empty text, not nullptr.
    char* text = static_cast<char*>(std::malloc(size_t{length} * 2 + 1));
    if (text == nullptr)
        return nullptr;
    *PutReversed(text, signature, length) = '\0';
    return text;
}

DWORD Sm2SignatureDer(const BYTE* signature, BYTE* der) {
    // The SEQUENCE's content is at most 2 * 35 bytes, so its length takes one byte.
    DWORD at = 2;
    at += PutSm2Integer(der + at, signature);
    at += PutSm2Integer(der + at, signature + kSm2IntegerLength);
    der[0] = 0x30;
    der[1] = static_cast<BYTE>(at - 2);
    return at;
}

char* Sm2SignatureText(const BYTE* signature) {
    BYTE der[kSm2DerSignatureMax];
    const DWORD length = Sm2SignatureDer(signature, der);
    char* text = static_cast<char*>(std::malloc(size_t{length} * 2 + 1));
    if (text == nullptr)
        return nullptr;
    char* out = text;
    for (DWORD i = 0; i < length; ++i)
        out = PutByte(out, der[i]);
    *out = '\0';
    return text;
}

char* SignatureText(const BYTE* signature, DWORD length, ALG_ID hashAlgorithm) {
    char* text = nullptr;
    if (hashAlgorithm == CALG_SM3) {
        // Sm2SignatureText takes no length and reads 64 bytes regardless, so the size has to be
        // settled before the call.
        if (length != kSm2SignatureLength) {
            ReportError("Sign", "The SM2 signature is not 64 bytes long!");
            return nullptr;
        }
        text = Sm2SignatureText(signature);
    } else {
        text = RsaSignatureText(signature, length);
    }
    if (text == nullptr)
        ReportError("Sign", "malloc failed!");
    return text;
}

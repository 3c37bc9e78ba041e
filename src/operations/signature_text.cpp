/*
 * Turns signature bytes that arrive least significant first into upper-case hexadecimal text in
 * malloc'd memory. SignatureText picks the form from the hash algorithm: plain reversed digits, or
 * a DER SEQUENCE of two INTEGERs for SM3. Both writers compute the exact text size first, then
 * pass a moving output pointer through the Put helpers, which do no bounds checks of their own.
 */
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

// One DER INTEGER of 32 little-endian bytes: tag, length, a 0x00 when the top bit is set, value.
char* PutSm2Integer(char* out, const BYTE* value) {
    // DER integers are signed. The value is little-endian, so its sign bit sits in the last byte;
    // with 0x80 set there, the length becomes 33 instead of 32.
    const bool pad = (value[kSm2IntegerLength - 1] & 0x80) != 0;
    out = PutByte(out, 0x02);
    out = PutByte(out, static_cast<BYTE>(kSm2IntegerLength + (pad ? 1 : 0)));
    if (pad)
        out = PutByte(out, 0x00);
    return PutReversed(out, value, kSm2IntegerLength);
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

char* Sm2SignatureText(const BYTE* signature) {
    const BYTE* r = signature;
    const BYTE* s = signature + kSm2IntegerLength;
    const DWORD pads =
        ((r[kSm2IntegerLength - 1] & 0x80) ? 1 : 0) + ((s[kSm2IntegerLength - 1] & 0x80) ? 1 : 0);
    // Two INTEGERs of tag, length and 32 value bytes, plus their padding bytes.
    const DWORD contentLength = 2 * (2 + kSm2IntegerLength) + pads;
    // With both paddings the content is 2 * 34 + 2 = 70 bytes, the whole 72 bytes, the text 144
    // digits. Content below 128 bytes fits DER's one-byte length form.
    const DWORD encodedLength = 2 + contentLength;
    char* text = static_cast<char*>(std::malloc(size_t{encodedLength} * 2 + 1));
    if (text == nullptr)
        return nullptr;
    char* out = PutByte(text, 0x30);
    out = PutByte(out, static_cast<BYTE>(contentLength));
    out = PutSm2Integer(out, r);
    out = PutSm2Integer(out, s);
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

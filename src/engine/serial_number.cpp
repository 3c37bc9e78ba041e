#include "engine/serial_number.h"

#include <cstring>

namespace {
const char kLowerHex[] = "0123456789abcdef";
}

bool FormatSerialNumber(const CRYPT_INTEGER_BLOB& serial, char* out, size_t size) {
    if (size == 0)
        return false;
    out[0] = '\0';
    if (serial.cbData > (size - 1) / 2)
        return false;
    char* p = out;
    for (DWORD i = serial.cbData; i-- > 0;) {
        *p++ = kLowerHex[serial.pbData[i] >> 4];
        *p++ = kLowerHex[serial.pbData[i] & 0x0F];
    }
    *p = '\0';
    return true;
}

bool SerialNumberMatches(const CRYPT_INTEGER_BLOB& serial, const char* text) {
    if (std::strlen(text) != size_t{serial.cbData} * 2)
        return false;
    const char* p = text;
    for (DWORD i = serial.cbData; i-- > 0; p += 2) {
        if (p[0] != kLowerHex[serial.pbData[i] >> 4] || p[1] != kLowerHex[serial.pbData[i] & 0x0F])
            return false;
    }
    return true;
}

// The token's smart-card commands and its information record: SELECT of file 4F00, the
// information command (80 72), READ BINARY of short file 12, and the BER-TLV walk that fills the
// record from the information response.
#pragma once

#include <cstddef>

#include "ukey/token_transport.h"

// One device's record. Texts end in a zero byte; bFileTail is raw.
struct DeviceInformation {
    char szSN[17];        // tag C0, the serial number
    char szC2[9];         // tag C2; a device whose C2 begins with a non-zero byte does not count
    char szC1[9];         // tag C1
    char szCFCAId[17];    // tag C5, the CFCA id
    char szHead8Hex[17];  // information bytes 0 to 7 as upper-case hexadecimal
    char szFileText[41];  // short file 12, bytes 0 to 39
    char szHead4Hex[9];   // information bytes 8 to 11 as upper-case hexadecimal
    BYTE bFileTail[12];   // short file 12, bytes 41 to 52
};

// Each sends its command with sendCommand; true when the exchange succeeded, gave at least the
// status word (*sw) and, for the two with data, the data fit: *dataLength holds the capacity on
// entry and the data length (0 for a bare status word) on success.
bool selectFile(USBDevice* device, WORD* sw);
bool getDeviceInfo(USBDevice* device, WORD* sw, BYTE* data, DWORD* dataLength);
bool readBinary(USBDevice* device, WORD* sw, BYTE* data, DWORD* dataLength);

// Fills the record under the device's query lock; true when all three commands succeeded.
// Fields whose bytes the device did not send stay zero.
bool QueryDeviceInformation(USBDevice* device, DeviceInformation* info);

// Called for every element parseTLV finds: constructed or not, the tag's bytes, the value.
using TlvCallback = void (*)(int constructed, const BYTE* tag, size_t tagLength, const BYTE* value,
                             size_t valueLength, void* context);
// Walks the one element at `start`, which must end at or before `end`, and the children of a
// constructed one. 1 when the element was well formed, else 0.
int parseTLV(const BYTE* start, const BYTE* end, TlvCallback callback, void* context);
// The callback of QueryDeviceInformation (`context` is the DeviceInformation): the values of the
// one-byte tags C0, C1, C2 and C5, each cut to its field.
void onDeviceInfoTag(int constructed, const BYTE* tag, size_t tagLength, const BYTE* value,
                     size_t valueLength, void* context);

// Writes n bytes as 2n upper-case hexadecimal digits and a zero; false when `capacity` is below
// 2n + 1.
bool bytesToHex(char* out, size_t capacity, const BYTE* bytes, size_t n);

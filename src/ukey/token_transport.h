// The transport to the USB token that shows itself as a CD-ROM drive (vendor AEGIS, product
// CD-ROM, revision 1.01): finding the drives, opening one with its two named locks, and one
// command out / response in over SCSI pass-through, the response in data-in frames of at most
// 128 bytes ("status, big-endian length, data"). All platform calls go through TokenOps().
#pragma once

#include "util/win32.h"

// Result codes of the transport. 0 is success; -1 from sendCommand: the lock was not obtained.
constexpr int TOKEN_ERR_ENUM = 0x2001;
constexpr int TOKEN_ERR_SEND = 0x200A;
constexpr int TOKEN_ERR_SEND_STATUS = 0x200B;
constexpr int TOKEN_ERR_RECEIVE = 0x200C;
constexpr int TOKEN_ERR_RECEIVE_STATUS = 0x200D;
constexpr int TOKEN_ERR_FRAME = 0x200E;
constexpr int TOKEN_ERR_NO_MEMORY = 0x200F;

// Frames: at most 128 bytes, so at most 125 data bytes behind the status and the length.
constexpr DWORD kTokenFrameSize = 128;
constexpr DWORD kTokenFrameData = 125;
// Every lock wait is bounded so.
constexpr DWORD kTokenLockWaitMs = 60000;
// The SCSI time-out of each request, and the pause after a send and after each busy frame.
constexpr DWORD kTokenTimeOutSeconds = 2;
constexpr DWORD kTokenSettleMs = 50;
// Busy frames allowed in one exchange: as many as fit the command's time-out (40 pauses of 50 ms
// make 2 seconds). A device still busy after that is taken as stuck.
constexpr unsigned kTokenMaxBusyFrames = kTokenTimeOutSeconds * 1000 / kTokenSettleMs;
// Data frames allowed in one response: every continuation frame must bring data, and a response
// may take at most this many frames, or two more than full frames need for its capacity when
// that is more. A device that keeps answering "more" is then cut off after a bounded number of
// requests instead of holding the caller for ever.
constexpr unsigned kTokenMaxDataFrames = 32;

// One opened device. The caller owns the record; openUSBDevice fills it, closeUSBDevice empties.
struct USBDevice {
    HANDLE hDevice = nullptr;
    DWORD dwAlignmentMask = 0;        // the adapter's data buffer alignment; 0: none
    DWORD dwLastStatus = 0;           // the result of the last scsiExchange
    HANDLE hExchangeMutex = nullptr;  // "SAMT" + device name: one command and its response
    HANDLE hQueryMutex = nullptr;     // "SAMF" + device name: a query of several commands
};

// Stores up to *count (the capacity) paths of matching drives, each a new zero-filled text on
// the process heap, and writes the number stored. 0, TOKEN_ERR_ENUM, or -1 (nothing kept).
int enumUSBDevices(char** paths, DWORD* count);
// Frees the first `count` paths and empties their slots.
void freeDevicePaths(char** paths, DWORD count);

// 0; -2 a lock could not be created; -3 the device could not be opened; -4 the alignment query
// failed; -5 the device refused access. On failure nothing stays open.
int openUSBDevice(const char* path, USBDevice* device);
void closeUSBDevice(USBDevice* device);
bool getAlignmentMaskForDevice(HANDLE device, DWORD* mask);

// One command and its response under the exchange lock. *length holds the response buffer's
// capacity on entry and the bytes received on success. A result code.
int sendCommand(USBDevice* device, const BYTE* command, DWORD n, BYTE* response, DWORD* length);
// The same without taking the lock.
int scsiExchange(USBDevice* device, const BYTE* command, DWORD n, BYTE* response, DWORD* length);

// The name of a device's lock: the prefix, then the path without backslashes and with ASCII
// letters in upper case, at most 255 characters of it. `name` holds kTokenLockNameSize bytes.
constexpr size_t kTokenLockNameSize = 260;
void formLockName(const char* prefix, const char* path, char* name);

// The trace hook: printf-style texts that go nowhere, unless a test sets a sink.
void traceLog(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
using TokenTraceSink = void (*)(const char* text);
void setTokenTraceSink(TokenTraceSink sink);

// Fuzz target: the token's whole read cycle and the information record's TLV, as a device could
// send them. The input is split in two by its first byte n: the first n bytes after it are
// walked by parseTLV as an information element; the rest is a stream of frames, each one byte
// of SCSI status, one byte of frame size (at most 128) and the frame, which a fake device hands
// to QueryDeviceInformation's three commands in turn. Once the stream runs out the device keeps
// giving its last frame, as a stuck one would, so every response must end by the transport's
// own bounds: more requests than its limits allow in one exchange stop the run. The response
// buffers are exactly their capacity, so a copy past one is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ukey/token_info.h"
#include "ukey/token_platform.h"
#include "ukey/token_transport.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_left = 0;
// The device's last frame, given again once the input is used up.
UCHAR g_lastStatus = 0;
uint8_t g_last[kTokenFrameSize];
size_t g_lastSize = 0;
bool g_haveLast = false;
// Data-in requests since the last command went out.
unsigned g_receives = 0;

struct Block {
    SCSI_PASS_THROUGH_DIRECT sptd;
    ULONG filler;
    UCHAR sense[32];
};

BOOL WINAPI FakeIoControl(HANDLE, DWORD, LPVOID in, DWORD inSize, LPVOID, DWORD, LPDWORD,
                          LPOVERLAPPED) {
    if (inSize != sizeof(Block))
        return FALSE;
    auto* block = static_cast<Block*>(in);
    if (block->sptd.DataIn != SCSI_IOCTL_DATA_IN) {
        g_receives = 0;
        return TRUE;  // every command goes out
    }
    // The largest response QueryDeviceInformation asks for fits kTokenMaxDataFrames frames.
    if (++g_receives > kTokenMaxBusyFrames + kTokenMaxDataFrames)
        std::abort();  // the read went on past its bounds
    if (g_left >= 2) {
        g_lastStatus = g_data[0] & 0x03;
        g_lastSize = g_data[1] % 129;
        g_data += 2;
        g_left -= 2;
        if (g_lastSize > g_left)
            g_lastSize = g_left;
        std::memcpy(g_last, g_data, g_lastSize);
        g_data += g_lastSize;
        g_left -= g_lastSize;
        g_haveLast = true;
    } else if (!g_haveLast) {
        return FALSE;
    }
    block->sptd.ScsiStatus = g_lastStatus;
    const size_t size =
        g_lastSize < block->sptd.DataTransferLength ? g_lastSize : block->sptd.DataTransferLength;
    std::memcpy(block->sptd.DataBuffer, g_last, size);
    return TRUE;
}

DWORD WINAPI FakeWait(HANDLE, DWORD) {
    return WAIT_OBJECT_0;
}
BOOL WINAPI FakeRelease(HANDLE) {
    return TRUE;
}
void WINAPI FakeSleep(DWORD) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TokenPlatform ops = [] {
        TokenPlatform fake = SystemTokenPlatform();
        fake.DeviceIoControl = FakeIoControl;
        fake.WaitForSingleObject = FakeWait;
        fake.ReleaseMutex = FakeRelease;
        fake.Sleep = FakeSleep;
        return fake;
    }();
    SetTokenPlatform(&ops);
    if (size == 0)
        return 0;
    size_t tlvSize = data[0];
    if (tlvSize > size - 1)
        tlvSize = size - 1;
    DeviceInformation info;
    std::memset(&info, 0, sizeof info);
    auto* tlv = new BYTE[tlvSize + 1];  // its own block, so a read past the end is caught
    std::memcpy(tlv, data + 1, tlvSize);
    parseTLV(tlv, tlv + tlvSize, onDeviceInfoTag, &info);
    delete[] tlv;

    g_data = data + 1 + tlvSize;
    g_left = size - 1 - tlvSize;
    g_haveLast = false;
    g_receives = 0;
    USBDevice device;
    device.hDevice = reinterpret_cast<HANDLE>(1);
    device.hExchangeMutex = reinterpret_cast<HANDLE>(2);
    device.hQueryMutex = reinterpret_cast<HANDLE>(3);
    device.dwAlignmentMask = 7;
    QueryDeviceInformation(&device, &info);
    SetTokenPlatform(nullptr);
    return 0;
}

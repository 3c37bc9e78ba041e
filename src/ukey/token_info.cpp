/*
 * Reads a token's identity over APDU commands and fills a DeviceInformation.
 * QueryDeviceInformation holds the device's mutex while it selects, requests the information and
 * reads the file, in that order. The information response is split into fixed head bytes, stored
 * as hex, and a TLV element that parseTLV walks, handing each element to onDeviceInfoTag, which
 * copies the known ones into fields. Commands share RunCommand, which separates the status word
 * from the data; callers must check both the return value and that word.
 */
#include "ukey/token_info.h"

#include <cstring>
#include <memory>
#include <new>

#include "ukey/token_platform.h"

namespace {

constexpr BYTE kSelect[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x4F, 0x00, 0x00};
constexpr BYTE kGetInfo[] = {0x80, 0x72, 0x00, 0x00, 0x00};
constexpr BYTE kReadBinary[] = {0x00, 0xB0, 0x8C, 0x00, 0x00};
constexpr DWORD kSelectCapacity = 2;
constexpr DWORD kInfoCapacity = 134;
constexpr DWORD kReadCapacity = 320;
constexpr WORD kSwSuccess = 0x9000;
constexpr size_t kWorkBufferSize = 512;

// Information response: 8 + 4 head bytes, then the TLV element. Short file 12: 40 text bytes,
// one unused, 12 tail bytes.
constexpr size_t kHead8 = 8;
constexpr size_t kHead4 = 4;
constexpr size_t kTlvOffset = kHead8 + kHead4;
constexpr size_t kFileText = 40;
constexpr size_t kFileTailOffset = 41;
constexpr size_t kFileTail = 12;

// Sends one APDU; the status word and, when `data` is given, the data bytes before it.
bool RunCommand(USBDevice* device, const BYTE* apdu, DWORD n, DWORD capacity, WORD* sw, BYTE* data,
                DWORD* dataLength) {
    // Sized for the largest capacity passed in; a command with a greater capacity needs this array
    // enlarged too.
    BYTE response[kReadCapacity];
    DWORD length = capacity;
    // A reply must hold at least the two status bytes, high byte first: 90 00 at the end gives
    // 0x9000.
    if (sendCommand(device, apdu, n, response, &length) != 0 || length < 2)
        return false;
    *sw = static_cast<WORD>((response[length - 2] << 8) | response[length - 1]);
    if (data == nullptr)
        return true;
    const DWORD received = length - 2;
    // On entry *dataLength is the room in data, on success the bytes stored. A reply that does not
    // fit is refused, not cut.
    if (received > *dataLength)
        return false;
    std::memcpy(data, response, received);
    *dataLength = received;
    return true;
}

// The extent of the element at p: tag and header lengths and the value's length, checked
// against end. False for a malformed tag or length, or a value that runs past end.
bool ElementExtent(const BYTE* p, const BYTE* end, size_t* tagLength, size_t* headerLength,
                   size_t* valueLength) {
    // Each read below is checked against this count first, so a truncated element fails instead of
    // being read past end.
    const size_t available = static_cast<size_t>(end - p);
    if (available == 0 || p[0] == 0x00 || p[0] == 0xFF)
        return false;
    size_t at = 1;
    // Low five bits all set mean the tag continues in the next byte; a set high bit there means
    // one more follows.
    if ((p[0] & 0x1F) == 0x1F) {
        if (at >= available)
            return false;
        if ((p[at] & 0x80) != 0) {
            ++at;
            if (at >= available || (p[at] & 0x80) != 0)
                return false;  // a tag of more than three bytes
        }
        ++at;
    }
    *tagLength = at;
    if (at >= available)
        return false;
    const BYTE first = p[at++];
    size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else if (first >= 0x81 && first <= 0x84) {
        // The low bits count the length bytes that follow, high byte first. C0 82 01 00 gives a
        // header length of 4 and a value length of 256. 0x80 and anything above 0x84 are rejected.
        const size_t count = first - 0x80u;
        if (count > available - at)
            return false;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | p[at++];
    } else {
        return false;
    }
    // Compares with what is left instead of adding to at, so a huge length cannot wrap around.
    if (length > available - at)
        return false;
    *headerLength = at;
    *valueLength = length;
    return true;
}

// Cuts the value to size - 1 bytes; the clearing beforehand supplies the terminator. Size must be
// at least 1.
void CopyField(char* field, size_t size, const BYTE* value, size_t valueLength) {
    std::memset(field, 0, size);
    std::memcpy(field, value, valueLength < size - 1 ? valueLength : size - 1);
}

// Releases a mutex the thread already owns; it does not acquire it, so construct it only after a
// successful wait.
class QueryLock {
  public:
    explicit QueryLock(HANDLE mutex) : m_mutex(mutex) {}
    ~QueryLock() { TokenOps().ReleaseMutex(m_mutex); }
    QueryLock(const QueryLock&) = delete;
    QueryLock& operator=(const QueryLock&) = delete;

  private:
    HANDLE m_mutex;
};

}  // namespace

bool selectFile(USBDevice* device, WORD* sw) {
    return RunCommand(device, kSelect, sizeof kSelect, kSelectCapacity, sw, nullptr, nullptr);
}

bool getDeviceInfo(USBDevice* device, WORD* sw, BYTE* data, DWORD* dataLength) {
    return RunCommand(device, kGetInfo, sizeof kGetInfo, kInfoCapacity, sw, data, dataLength);
}

bool readBinary(USBDevice* device, WORD* sw, BYTE* data, DWORD* dataLength) {
    return RunCommand(device, kReadBinary, sizeof kReadBinary, kReadCapacity, sw, data, dataLength);
}

bool bytesToHex(char* out, size_t capacity, const BYTE* bytes, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Needs 2n + 1 characters, so 8 bytes take 17. Dividing the capacity avoids overflow in 2 * n;
    // on failure out is untouched.
    if (capacity == 0 || n > (capacity - 1) / 2)
        return false;
    std::memset(out, 0, 2 * n + 1);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return true;
}

// Handles the single element at start and, if constructed, its children; siblings after it are not
// visited. Returns 1 once that element is readable, even when a child is malformed, and 0
// otherwise.
int parseTLV(const BYTE* start, const BYTE* end, TlvCallback callback, void* context) {
    size_t tagLength = 0, headerLength = 0, valueLength = 0;
    if (start >= end || !ElementExtent(start, end, &tagLength, &headerLength, &valueLength))
        return 0;
    const BYTE* value = start + headerLength;
    const bool constructed = (start[0] & 0x20) != 0;
    // The parent is reported before its children.
    callback(constructed ? 1 : 0, start, tagLength, value, valueLength, context);
    if (!constructed)
        return 1;
    const BYTE* valueEnd = value + valueLength;
    for (const BYTE* child = value; child < valueEnd;) {
        size_t childTag = 0, childHeader = 0, childValue = 0;
        if (!ElementExtent(child, valueEnd, &childTag, &childHeader, &childValue))
            break;  // 00 or FF padding, a malformed child, or one that runs past the value
        const BYTE* childEnd = child + childHeader + childValue;
        // The child gets its own end as the limit, so nested elements cannot reach into a sibling.
        // Each level loses at least two header bytes, which bounds the recursion.
        parseTLV(child, childEnd, callback, context);
        child = childEnd;
    }
    return 1;
}

void onDeviceInfoTag(int constructed, const BYTE* tag, size_t tagLength, const BYTE* value,
                     size_t valueLength, void* context) {
    auto* info = static_cast<DeviceInformation*>(context);
    // Constructed elements are skipped because their children arrive in calls of their own. If a
    // tag repeats, the last value wins.
    if (constructed != 0 || tagLength != 1 || info == nullptr)
        return;
    switch (tag[0]) {
        case 0xC0:
            CopyField(info->szSN, sizeof info->szSN, value, valueLength);
            break;
        case 0xC1:
            CopyField(info->szC1, sizeof info->szC1, value, valueLength);
            break;
        case 0xC2:
            CopyField(info->szC2, sizeof info->szC2, value, valueLength);
            break;
        case 0xC5:
            CopyField(info->szCFCAId, sizeof info->szCFCAId, value, valueLength);
            break;
        default:
            break;
    }
}

// False can still leave info partly filled, since the information fields are stored before the
// file is read. Short replies leave their fields zeroed without failing the query.
bool QueryDeviceInformation(USBDevice* device, DeviceInformation* info) {
    traceLog("------------QueryDeviceInformation------------\n");
    std::memset(info, 0, sizeof *info);
    const DWORD wait = TokenOps().WaitForSingleObject(device->hQueryMutex, kTokenLockWaitMs);
    if (wait == WAIT_ABANDONED) {
        // The wait made this thread the owner; hand the lock on so the device is not kept locked.
        TokenOps().ReleaseMutex(device->hQueryMutex);
        traceLog("QueryDeviceInformation failed, WAIT_ABANDONED!\n");
        return false;
    }
    if (wait == WAIT_TIMEOUT) {
        traceLog("QueryDeviceInformation failed, WAIT_TIMEOUT!\n");
        return false;
    }
    if (wait != WAIT_OBJECT_0)
        return false;
    // Declared only after the wait has granted ownership; from here each return releases the
    // mutex.
    QueryLock lock(device->hQueryMutex);

    std::unique_ptr<BYTE[]> work(new (std::nothrow) BYTE[kWorkBufferSize]);
    if (work == nullptr)
        return false;
    WORD sw = 0;
    const bool selected = selectFile(device, &sw);
    traceLog("QueryDeviceInformation,selectFile, sw=0x%04x, retFlag=%d\n", sw, selected ? 1 : 0);
    if (!selected || sw != kSwSuccess) {
        traceLog("QueryDeviceInformation,selectFile failed!\n");
        return false;
    }
    DWORD length = kWorkBufferSize;
    if (!getDeviceInfo(device, &sw, work.get(), &length) || sw != kSwSuccess || length == 0)
        return false;
    if (length >= kHead8)
        bytesToHex(info->szHead8Hex, sizeof info->szHead8Hex, work.get(), kHead8);
    if (length >= kTlvOffset)
        bytesToHex(info->szHead4Hex, sizeof info->szHead4Hex, work.get() + kHead8, kHead4);
    // The element starts at byte 12, after both heads. The parse result is ignored, so unreadable
    // data just leaves those fields empty.
    if (length > kTlvOffset)
        parseTLV(work.get() + kTlvOffset, work.get() + length, onDeviceInfoTag, info);

    // getDeviceInfo replaced length with its own byte count; without this reset a longer file
    // reply would be refused.
    length = kWorkBufferSize;
    const bool read = readBinary(device, &sw, work.get(), &length);
    if (!read || sw != kSwSuccess)
        return false;
    if (length >= kFileText)
        std::memcpy(info->szFileText, work.get(), kFileText);
    // Needs 41 + 12 = 53 bytes; a reply of 40 to 52 bytes fills only the text.
    if (length >= kFileTailOffset + kFileTail)
        std::memcpy(info->bFileTail, work.get() + kFileTailOffset, kFileTail);
    return true;
}

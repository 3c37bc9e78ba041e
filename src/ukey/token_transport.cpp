#include "ukey/token_transport.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "ukey/token_platform.h"

namespace {

// Only this prefix is compared, so whatever follows it in a device path may differ from one drive
// to the next.
constexpr char kAegisPath[] = "\\\\?\\USBSTOR#CdRom&Ven_AEGIS&Prod_CD-ROM&Rev_1.01";
constexpr size_t kAegisPathLength = sizeof kAegisPath - 1;  // 48
static_assert(kAegisPathLength == 48, "the match covers 48 characters");

// The fixed part of SP_DEVICE_INTERFACE_DETAIL_DATA_A, which cbSize must state.
constexpr DWORD kDetailFixedSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);

constexpr BYTE kFrameBusy = 0x71;
constexpr BYTE kFrameFinal = 0x01;
constexpr BYTE kFrameMore = 0x80;  // the top bit: more frames follow

TokenTraceSink g_traceSink = nullptr;

// Changes a to z alone and ignores the locale, so a lock name does not depend on the process that
// forms it.
char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The test for a zero byte ends the comparison inside a text shorter than n; the prefix itself
// must hold n characters.
bool StartsWithNoCase(const char* text, const char* prefix, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\0' || UpperAscii(text[i]) != UpperAscii(prefix[i]))
            return false;
    }
    return true;
}

// A handle closed through the platform table when it goes out of scope, unless released.
class ScopedHandle {
  public:
    explicit ScopedHandle(HANDLE handle = nullptr) : m_handle(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return m_handle; }
    // Passes ownership to the caller: the destructor then finds a null handle and closes nothing.
    HANDLE release() {
        HANDLE handle = m_handle;
        m_handle = nullptr;
        return handle;
    }
    void reset() {
        // Both values mean "no handle": CreateMutexA reports failure with null, CreateFileA with
        // INVALID_HANDLE_VALUE.
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE)
            TokenOps().CloseHandle(m_handle);
        m_handle = nullptr;
    }

  private:
    HANDLE m_handle;
};

class DeviceInfoSet {
  public:
    explicit DeviceInfoSet(HDEVINFO set) : m_set(set) {}
    ~DeviceInfoSet() {
        if (valid())
            TokenOps().SetupDiDestroyDeviceInfoList(m_set);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    bool valid() const { return m_set != INVALID_HANDLE_VALUE && m_set != nullptr; }
    HDEVINFO get() const { return m_set; }

  private:
    HDEVINFO m_set;
};

// The paths stored so far; freed unless the walk hands them over.
class PathSlots {
  public:
    PathSlots(char** paths, DWORD capacity) : m_paths(paths), m_capacity(capacity) {}
    ~PathSlots() { freeDevicePaths(m_paths, m_stored); }
    bool full() const { return m_stored >= m_capacity; }
    // Does no bounds check, so the caller must have seen full() return false first.
    void add(char* path) { m_paths[m_stored++] = path; }
    // Setting the count to zero is what keeps the paths alive: with two stored it returns 2, and
    // the destructor then frees none.
    DWORD handOver() {
        const DWORD stored = m_stored;
        m_stored = 0;
        return stored;
    }

  private:
    char** m_paths;
    DWORD m_capacity;
    DWORD m_stored = 0;
};

// A data buffer placed on the adapter's alignment inside an allocation larger by the mask.
class AlignedBuffer {
  public:
    AlignedBuffer(DWORD size, DWORD mask)
        : m_block(new (std::nothrow) BYTE[static_cast<size_t>(size) + mask]) {
        if (m_block != nullptr) {
            const uintptr_t address = reinterpret_cast<uintptr_t>(m_block.get());
            // The mask is the alignment less one. Address 0x1002 with mask 3 gives 0x1005, rounded
            // down to 0x1004; at most `mask` bytes are skipped, so `size` bytes still remain. Mask
            // 0 leaves the address as it is.
            m_data = reinterpret_cast<BYTE*>((address + mask) & ~static_cast<uintptr_t>(mask));
        }
    }
    BYTE* data() const { return m_data; }

  private:
    std::unique_ptr<BYTE[]> m_block;
    BYTE* m_data = nullptr;
};

// The pass-through request block: SCSI_PASS_THROUGH_DIRECT, a filler, the sense area.
struct PassThroughBlock {
    SCSI_PASS_THROUGH_DIRECT sptd;
    ULONG filler;
    UCHAR sense[32];
};
// 56 bytes of request and 4 of filler put the sense area at 60; its 32 bytes end at 92, which
// 8-byte alignment rounds up to 96.
static_assert(sizeof(void*) != 8 ||
                  (sizeof(SCSI_PASS_THROUGH_DIRECT) == 56 && sizeof(PassThroughBlock) == 96 &&
                   offsetof(PassThroughBlock, sense) == 60),
              "the 64-bit Windows layout of the request block");

// One SCSI request with the token's command block: FF and nine zero bytes.
bool Issue(HANDLE device, UCHAR dataIn, BYTE* buffer, ULONG length, PassThroughBlock* block) {
    // Clears the status of the request before as well, since Exchange uses one block for all its
    // requests.
    std::memset(block, 0, sizeof *block);
    block->sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    block->sptd.CdbLength = 10;
    block->sptd.SenseInfoLength = sizeof block->sense;
    block->sptd.DataIn = dataIn;
    block->sptd.DataTransferLength = length;
    block->sptd.TimeOutValue = kTokenTimeOutSeconds;
    block->sptd.DataBuffer = buffer;
    block->sptd.SenseInfoOffset = offsetof(PassThroughBlock, sense);
    block->sptd.Cdb[0] = 0xFF;
    DWORD returned = 0;
    // The block is both input and output because the SCSI status comes back in it. True means only
    // that the request was carried out; the caller must still look at ScsiStatus.
    return TokenOps().DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, block, sizeof *block,
                                      block, sizeof *block, &returned, nullptr) != FALSE;
}

// Copies a frame's data behind the response received so far, when it fits both the frame and
// the room left; false for a length that cannot be held.
bool TakeFrameData(const BYTE* frame, BYTE* response, DWORD capacity, DWORD* received) {
    // High byte first: 00 7D is 125, the largest length accepted, while 01 00 is 256 and is
    // refused.
    const DWORD length = (static_cast<DWORD>(frame[1]) << 8) | frame[2];
    // *received never exceeds the capacity, so the subtraction cannot wrap; both limits are
    // checked before a byte is copied.
    if (length > kTokenFrameData || length > capacity - *received)
        return false;
    std::memcpy(response + *received, frame + 3, length);
    *received += length;
    return true;
}

int Exchange(USBDevice* device, const BYTE* command, DWORD n, BYTE* response, DWORD* length) {
    const TokenPlatform& ops = TokenOps();
    const DWORD capacity = *length;
    DWORD received = 0;
    PassThroughBlock block;
    {
        AlignedBuffer out(n, device->dwAlignmentMask);
        if (out.data() == nullptr)
            return TOKEN_ERR_NO_MEMORY;
        if (n != 0)
            std::memcpy(out.data(), command, n);
        if (!Issue(device->hDevice, SCSI_IOCTL_DATA_OUT, out.data(), n, &block))
            return TOKEN_ERR_SEND;
        if (block.sptd.ScsiStatus != 0)
            return TOKEN_ERR_SEND_STATUS;
    }
    AlignedBuffer in(kTokenFrameSize, device->dwAlignmentMask);
    if (in.data() == nullptr)
        return TOKEN_ERR_NO_MEMORY;
    BYTE* frame = in.data();
    ops.Sleep(kTokenSettleMs);
    unsigned busyFrames = 0;
    unsigned dataFrames = 0;
    const DWORD fullFrames = capacity / kTokenFrameData + 2;
    const DWORD maxDataFrames = fullFrames > kTokenMaxDataFrames ? fullFrames : kTokenMaxDataFrames;
    for (;;) {
        DWORD requested = capacity - received + 3;
        if (requested > kTokenFrameSize)
            requested = kTokenFrameSize;
        std::memset(frame, 0, kTokenFrameSize);
        if (!Issue(device->hDevice, SCSI_IOCTL_DATA_IN, frame, requested, &block))
            return TOKEN_ERR_RECEIVE;
        if (frame[0] == kFrameBusy) {
            if (++busyFrames > kTokenMaxBusyFrames)
                return TOKEN_ERR_FRAME;
            ops.Sleep(kTokenSettleMs);
            continue;
        }
        if (++dataFrames > maxDataFrames)
            return TOKEN_ERR_FRAME;
        if ((frame[0] & kFrameMore) == 0)
            break;
        const DWORD before = received;
        if (!TakeFrameData(frame, response, capacity, &received) || received == before)
            return TOKEN_ERR_FRAME;  // a continuation that brings nothing would never end
        *length = received;
        if (received >= capacity)
            break;
    }
    if (block.sptd.ScsiStatus != 0)
        return TOKEN_ERR_RECEIVE_STATUS;
    if (frame[0] != kFrameFinal || !TakeFrameData(frame, response, capacity, &received))
        return TOKEN_ERR_FRAME;
    *length = received;
    return 0;
}

}  // namespace

void traceLog(const char* format, ...) {
    // Returns before any formatting, so tracing costs next to nothing without a sink.
    if (g_traceSink == nullptr)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer texts are cut to 511 characters and a zero.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_traceSink(text);
}

void setTokenTraceSink(TokenTraceSink sink) {
    g_traceSink = sink;
}

// Pairs with the HeapAlloc in enumUSBDevices. Emptied slots make a second call on the same array
// harmless.
void freeDevicePaths(char** paths, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        if (paths[i] != nullptr)
            HeapFree(GetProcessHeap(), 0, paths[i]);
        paths[i] = nullptr;
    }
}

// Each error return lets PathSlots free the paths stored so far and leaves *count at the capacity,
// so only a result of 0 makes *count a number of paths.
int enumUSBDevices(char** paths, DWORD* count) {
    const TokenPlatform& ops = TokenOps();
    DeviceInfoSet set(ops.SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CDROM, nullptr, nullptr,
                                               DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid())
        return TOKEN_ERR_ENUM;
    PathSlots slots(paths, *count);
    SP_DEVICE_INTERFACE_DATA interfaceData;
    for (DWORD index = 0;; ++index) {
        std::memset(&interfaceData, 0, sizeof interfaceData);
        interfaceData.cbSize = sizeof interfaceData;
        if (!ops.SetupDiEnumDeviceInterfaces(set.get(), nullptr, &GUID_DEVINTERFACE_CDROM, index,
                                             &interfaceData))
            break;
        DWORD size = 0;
        // Called without a buffer just to learn the size. This call is expected to fail, so its
        // result is ignored and the size alone is judged; it stays 0 when nothing was reported.
        ops.SetupDiGetDeviceInterfaceDetailA(set.get(), &interfaceData, nullptr, 0, &size, nullptr);
        if (size < kDetailFixedSize)
            return -1;
        std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]());
        if (buffer == nullptr)
            return -1;
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.get());
        // States the size of the fixed structure, not of the buffer; the call rejects other
        // values.
        detail->cbSize = kDetailFixedSize;
        detail->DevicePath[0] = '\0';
        if (!ops.SetupDiGetDeviceInterfaceDetailA(set.get(), &interfaceData, detail, size, nullptr,
                                                  nullptr))
            return -1;
        buffer[size - 1] = 0;  // whatever the call wrote, the text ends inside the buffer
        const char* path = detail->DevicePath;
        if (StartsWithNoCase(path, kAegisPath, kAegisPathLength)) {
            // Further matches are dropped without an error: with a capacity of 4, a fifth drive
            // ends the walk and 4 paths are returned.
            if (slots.full())
                break;
            const size_t pathLength = std::strlen(path);
            auto* copy =
                static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, pathLength + 1));
            // Running out of memory here keeps the paths already found and still reports success,
            // unlike the failures above.
            if (copy == nullptr)
                break;
            std::memcpy(copy, path, pathLength);
            slots.add(copy);
        }
    }
    *count = slots.handOver();
    return 0;
}

void formLockName(const char* prefix, const char* path, char* name) {
    constexpr size_t kPathPart = 255;
    size_t at = 0;
    for (; prefix[at] != '\0' && at < kTokenLockNameSize - 1; ++at)
        name[at] = prefix[at];
    // A four-character prefix allows 4 + 255 = 259 characters, which with the zero fills the 260
    // bytes exactly; a longer prefix takes room from the path. Skipped backslashes do not count.
    const size_t limit =
        at + kPathPart < kTokenLockNameSize - 1 ? at + kPathPart : kTokenLockNameSize - 1;
    for (const char* p = path; *p != '\0' && at < limit; ++p) {
        if (*p != '\\')
            name[at++] = UpperAscii(*p);
    }
    name[at] = '\0';
}

// Asks twice: first for the header alone, which tells the descriptor's full size, then for the
// whole descriptor in a block of that size.
bool getAlignmentMaskForDevice(HANDLE device, DWORD* mask) {
    *mask = 0;
    STORAGE_PROPERTY_QUERY query;
    std::memset(&query, 0, sizeof query);
    query.PropertyId = StorageAdapterProperty;
    query.QueryType = PropertyStandardQuery;
    constexpr DWORD kQuerySize = 12;
    static_assert(sizeof(STORAGE_PROPERTY_QUERY) >= kQuerySize, "the query's 12 bytes");

    // The call's errors that leave the query going: its output then counts as zero.
    auto call = [&](void* out, DWORD outSize) {
        DWORD returned = 0;
        if (TokenOps().DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, kQuerySize,
                                       out, outSize, &returned, nullptr))
            return true;
        // Read at once, before another call can replace it.
        const DWORD error = GetLastError();
        if (error == ERROR_MORE_DATA || error == ERROR_INVALID_FUNCTION ||
            error == ERROR_NOT_SUPPORTED) {
            std::memset(out, 0, outSize);
            return true;
        }
        return false;
    };

    STORAGE_DESCRIPTOR_HEADER header;
    std::memset(&header, 0, sizeof header);
    if (!call(&header, sizeof header))
        return false;
    // No descriptor counts as success with mask 0, so such a device can still be opened and its
    // buffers need no special placing.
    if (header.Size == 0) {
        std::fputs("   ***** No adapter descriptor supported on the device *****\n", stdout);
        return true;
    }
    struct LocalBlock {
        void operator()(void* block) const { LocalFree(block); }
    };
    std::unique_ptr<void, LocalBlock> descriptor(LocalAlloc(LMEM_ZEROINIT, header.Size));
    if (descriptor == nullptr || !call(descriptor.get(), header.Size))
        return false;
    constexpr size_t kMaskEnd = offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask) + sizeof(DWORD);
    // The mask occupies bytes 16 to 19, so a descriptor shorter than 20 bytes does not contain it
    // and the mask stays 0.
    if (header.Size >= kMaskEnd)
        *mask = static_cast<const STORAGE_ADAPTER_DESCRIPTOR*>(descriptor.get())->AlignmentMask;
    return true;
}

// Gathers everything in scoped handles and fills the record only at the end, so each early return
// closes what was opened. dwLastStatus is left as it was.
int openUSBDevice(const char* path, USBDevice* device) {
    const TokenPlatform& ops = TokenOps();
    traceLog("------------openUSBDevice------------\n");
    // Whatever the record held, a failed open leaves it with no handles.
    device->hDevice = nullptr;
    device->hExchangeMutex = nullptr;
    device->hQueryMutex = nullptr;
    char exchangeName[kTokenLockNameSize];
    char queryName[kTokenLockNameSize];
    formLockName("SAMT", path, exchangeName);
    traceLog("openUSBDevice, SAMT=%s\n", exchangeName);
    formLockName("SAMF", path, queryName);
    traceLog("openUSBDevice, SAMF=%s\n", queryName);

    // CreateMutexA opens the mutex when the name already exists, which is how processes using the
    // same device come to share its locks.
    ScopedHandle exchange(ops.CreateMutexA(nullptr, FALSE, exchangeName));
    // Skipped when the first mutex failed, so the error traced below is still that of the first
    // call.
    ScopedHandle query(exchange.get() != nullptr ? ops.CreateMutexA(nullptr, FALSE, queryName)
                                                 : nullptr);
    if (exchange.get() == nullptr || query.get() == nullptr) {
        traceLog("openUSBDevice, CreateMutex failed! dwError=%d\n",
                 static_cast<int>(GetLastError()));
        return -2;
    }
    ScopedHandle file(ops.CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE || file.get() == nullptr) {
        // Saved before tracing, because a sink may change the last error and the result code
        // depends on it.
        const DWORD error = GetLastError();
        traceLog("openUSBDevice,CreateFile failed, dwError=%d!\n", static_cast<int>(error));
        file.release();
        return error == ERROR_ACCESS_DENIED ? -5 : -3;
    }
    DWORD mask = 0;
    bool aligned = false;
    // The alignment query goes to the same device as the commands, so it waits its turn behind an
    // exchange in progress.
    const DWORD wait = ops.WaitForSingleObject(exchange.get(), kTokenLockWaitMs);
    if (wait == WAIT_OBJECT_0) {
        aligned = getAlignmentMaskForDevice(file.get(), &mask);
        ops.ReleaseMutex(exchange.get());
    } else if (wait == WAIT_ABANDONED) {
        ops.ReleaseMutex(exchange.get());  // ours now: let the next caller have it
    }
    // A timed-out or abandoned lock ends here too, with the same -4 as a failed query.
    if (!aligned) {
        traceLog("openUSBDevice,getAlignmentMaskForDevice failed, dwError=%d!\n",
                 static_cast<int>(GetLastError()));
        return -4;
    }
    // Nothing can fail from here on; each release() moves a handle into the record, and
    // closeUSBDevice becomes responsible for it.
    device->hDevice = file.release();
    device->dwAlignmentMask = mask;
    device->hExchangeMutex = exchange.release();
    device->hQueryMutex = query.release();
    return 0;
}

// Handles are set to null as they are closed, so closing twice, or after a failed open, does
// nothing.
void closeUSBDevice(USBDevice* device) {
    const TokenPlatform& ops = TokenOps();
    for (HANDLE* handle : {&device->hExchangeMutex, &device->hQueryMutex, &device->hDevice}) {
        if (*handle != nullptr)
            ops.CloseHandle(*handle);
        *handle = nullptr;
    }
}

int scsiExchange(USBDevice* device, const BYTE* command, DWORD n, BYTE* response, DWORD* length) {
    const int result = Exchange(device, command, n, response, length);
    // Running out of memory leaves the result of the exchange before in place.
    if (result != TOKEN_ERR_NO_MEMORY)
        device->dwLastStatus = static_cast<DWORD>(result);
    return result;
}

// A result of -1 means that nothing was sent: the response, *length and dwLastStatus are
// unchanged.
int sendCommand(USBDevice* device, const BYTE* command, DWORD n, BYTE* response, DWORD* length) {
    const TokenPlatform& ops = TokenOps();
    const DWORD wait = ops.WaitForSingleObject(device->hExchangeMutex, kTokenLockWaitMs);
    if (wait != WAIT_OBJECT_0) {
        if (wait == WAIT_ABANDONED)
            ops.ReleaseMutex(device->hExchangeMutex);  // ours now: let the next caller have it
        return -1;
    }
    const int result = scsiExchange(device, command, n, response, length);
    // Reached for every result, as errors come back as codes; a return placed before it would
    // leave the device locked for other processes.
    ops.ReleaseMutex(device->hExchangeMutex);
    return result;
}

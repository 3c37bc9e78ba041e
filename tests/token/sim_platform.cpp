/*
 * Puts simulated tokens behind the table of platform calls that the transport uses. The
 * constructor builds the tokens, copies the system's table, replaces the device calls and installs
 * the result; the destructor takes it out again. The replacements are plain functions with no
 * object argument, so they reach the tokens, the open handles and the fault switches through
 * s_current, and one instance can be in place at a time. A listed path is matched when it is
 * opened, the handle given out encodes the token's index, and a control call decodes it to find
 * the token that answers.
 */
#include "sim_platform.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

SimPlatform* SimPlatform::s_current = nullptr;

namespace {

constexpr char kCdromClass[] = "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

// Maps a token's index to a made-up handle value, so index 2 gives 0x7020. DeviceIndex undoes it.
HANDLE DeviceHandle(size_t index) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7000 + 16 * index));
}

// Valid for values made by DeviceHandle alone. IoControl therefore looks the handle up in m_open
// first.
size_t DeviceIndex(HANDLE handle) {
    return (reinterpret_cast<uintptr_t>(handle) - 0x7000) / 16;
}

// The sense area starts at 56 + 4 = 60 in the 64-bit layout, the offset IoControl insists on.
struct Block {
    SCSI_PASS_THROUGH_DIRECT sptd;
    ULONG filler;
    UCHAR sense[32];
};

}  // namespace

SimPlatform::SimPlatform(const std::string& config) {
    std::istringstream in(config);
    std::vector<tokensim::TokenConfig> configs;
    std::string error;
    // Throws before s_current or the table is set, so a bad configuration leaves the system's
    // calls in place.
    if (!tokensim::ParseConfig(in, &configs, &error))
        throw std::runtime_error(error);
    for (tokensim::TokenConfig& c : configs)
        m_tokens.push_back(std::make_unique<tokensim::Token>(std::move(c)));
    // Starts from the system's table, so operations not replaced below keep working as they are.
    m_ops = SystemTokenPlatform();
    m_ops.SetupDiGetClassDevsA = ClassDevs;
    m_ops.SetupDiEnumDeviceInterfaces = EnumInterfaces;
    m_ops.SetupDiGetDeviceInterfaceDetailA = InterfaceDetail;
    m_ops.SetupDiDestroyDeviceInfoList = DestroyList;
    m_ops.CreateFileA = OpenFile;
    m_ops.DeviceIoControl = IoControl;
    m_ops.CreateMutexA = MakeMutex;
    m_ops.CloseHandle = Close;
    m_ops.Sleep = Pause;
    // Must come before the table is installed, since the replacements use s_current without
    // checking it. The destructor goes the other way round for the same reason.
    s_current = this;
    SetTokenPlatform(&m_ops);
}

SimPlatform::~SimPlatform() {
    SetTokenPlatform(nullptr);
    s_current = nullptr;
}

// Identifies a token by its section name, [t1] giving "#t1&0" before the class. Listing and
// opening both build the path here, so they agree; two tokens alike in name, vendor, product and
// revision would share one.
std::string SimPlatform::Path(size_t i) const {
    const tokensim::TokenConfig& c = m_tokens[i]->config();
    return "\\\\?\\USBSTOR#CdRom&Ven_" + c.vendor + "&Prod_" + c.product + "&Rev_" + c.revision +
           "#" + c.name + "&0" + kCdromClass;
}

// Takes the number after the last space of the "recv " events. It drains the same queue as Events,
// so calling one leaves nothing for the other.
std::vector<unsigned> SimPlatform::Requested(size_t i) {
    std::vector<unsigned> sizes;
    for (const std::string& event : Events(i)) {
        if (event.rfind("recv ", 0) == 0)
            sizes.push_back(
                static_cast<unsigned>(std::atoi(event.substr(event.rfind(' ') + 1).c_str())));
    }
    return sizes;
}

HDEVINFO SimPlatform::ClassDevs(const GUID*, PCSTR, HWND, DWORD) {
    if (s_current->failClassDevs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The address of a member serves as a handle that is not null and belongs to this instance.
    return &s_current->m_set;
}

BOOL SimPlatform::EnumInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
    if (set != &s_current->m_set || data->cbSize != sizeof *data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (index >= s_current->m_tokens.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    // Carries the token's position to InterfaceDetail, which subtracts the 1 again. Index 0 is
    // stored as 1.
    data->Reserved = index + 1;
    return TRUE;
}

BOOL SimPlatform::InterfaceDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA data,
                                  PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                  PDWORD required, PSP_DEVINFO_DATA) {
    const std::string path = s_current->Path(data->Reserved - 1);
    // Counts from the start of DevicePath, not from the padded structure size: a path of 50
    // characters needs 4 + 50 + 1 = 55 bytes.
    const DWORD needed = static_cast<DWORD>(
        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    // Stored before the size check, so a first call without a buffer learns how much to allocate.
    if (required != nullptr)
        *required = needed;
    if (detail == nullptr || size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SimPlatform::DestroyList(HDEVINFO set) {
    return set == &s_current->m_set;
}

// Compares the path exactly, letter case included. The access and sharing arguments play no part.
HANDLE SimPlatform::OpenFile(LPCSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                             HANDLE) {
    for (size_t i = 0; i < s_current->m_tokens.size(); ++i) {
        if (s_current->Path(i) != path)
            continue;
        switch (s_current->m_tokens[i]->config().open) {
            case tokensim::TokenConfig::Open::kDenied:
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            case tokensim::TokenConfig::Open::kMissing:
                // Leaves the switch, and the break after it leaves the loop, so a listed but
                // missing token ends like an unknown path.
                break;
            case tokensim::TokenConfig::Open::kAccepted:
                // A token has one handle value however often it is opened, so m_open counts open
                // tokens and not open calls.
                s_current->m_open.insert(DeviceHandle(i));
                return DeviceHandle(i);
        }
        break;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL SimPlatform::IoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                            DWORD outSize, LPDWORD returned, LPOVERLAPPED) {
    SimPlatform& self = *s_current;
    if (self.m_open.count(device) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    tokensim::Token& token = *self.m_tokens[DeviceIndex(device)];
    const std::string& alignment = token.config().dmaAlignment;
    // Base 0 lets the setting be decimal or 0x hexadecimal. "none" gives mask 0, which accepts
    // every buffer address.
    const DWORD mask =
        alignment == "none" ? 0 : static_cast<DWORD>(std::strtoul(alignment.c_str(), nullptr, 0));
    if (code == IOCTL_STORAGE_QUERY_PROPERTY) {
        if (inSize != 12 || out == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (self.adapterError != 0) {
            SetLastError(self.adapterError);
            return FALSE;
        }
        STORAGE_ADAPTER_DESCRIPTOR descriptor{};
        descriptor.Version = sizeof descriptor;
        descriptor.Size = self.descriptorSize != 0 ? self.descriptorSize : sizeof descriptor;
        descriptor.AlignmentMask = mask;
        // Size 0 in a call that succeeds stands for a device without a descriptor. It takes
        // precedence over descriptorSize.
        if (alignment == "none")
            descriptor.Size = 0;
        // Copies no more than the caller has room for, so a header-sized request gets just Version
        // and Size.
        std::memcpy(out, &descriptor, outSize < sizeof descriptor ? outSize : sizeof descriptor);
        *returned = outSize;
        return TRUE;
    }
    if (code != IOCTL_SCSI_PASS_THROUGH_DIRECT || inSize != sizeof(Block) ||
        outSize != sizeof(Block) || in != out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Block block;
    // Works on a copy, so a refused request leaves the caller's block as it was.
    std::memcpy(&block, in, sizeof block);
    const bool dataIn = block.sptd.DataIn == SCSI_IOCTL_DATA_IN;
    // Holds the transport to one exact form of request. With mask 7, a buffer address ending in 4
    // leaves 4 & 7 = 4 and is refused. The two fault switches fail the call here too, before the
    // token sees it.
    if (block.sptd.Length != sizeof(SCSI_PASS_THROUGH_DIRECT) || block.sptd.CdbLength != 10 ||
        block.sptd.SenseInfoLength != 32 || block.sptd.SenseInfoOffset != 60 ||
        block.sptd.TimeOutValue != 2 ||
        (reinterpret_cast<uintptr_t>(block.sptd.DataBuffer) & mask) != 0 ||
        (dataIn ? self.failReceiveCall : self.failSendCall)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* data = static_cast<uint8_t*>(block.sptd.DataBuffer);
    // A receive passes 0 as the outgoing length, while the transfer length goes along in both
    // directions.
    tokensim::ScsiResult result =
        token.Execute(0, dataIn, block.sptd.Cdb, block.sptd.CdbLength, data,
                      dataIn ? 0 : block.sptd.DataTransferLength, block.sptd.DataTransferLength);
    // A bad SCSI status is reported in the block while the call itself still returns TRUE, so
    // callers have to check both.
    block.sptd.ScsiStatus = result.status;
    if (dataIn) {
        std::memcpy(data, result.data.data(), result.data.size());
        // Tells the caller how many bytes arrived, which may be fewer than it asked for.
        block.sptd.DataTransferLength = static_cast<ULONG>(result.data.size());
    }
    std::memcpy(out, &block, sizeof block);
    *returned = sizeof block.sptd;
    return TRUE;
}

HANDLE SimPlatform::MakeMutex(LPSECURITY_ATTRIBUTES attributes, BOOL owner, LPCSTR name) {
    if (s_current->failMutex) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // This is the system's function, not the table entry, so there is no recursion and locks
    // behave as they do outside the tests.
    return CreateMutexA(attributes, owner, name);
}

BOOL SimPlatform::Close(HANDLE handle) {
    // erase gives 1 for an open device and forgets it. Other values, such as mutex handles, go on
    // to the system.
    if (s_current->m_open.erase(handle) != 0)
        return TRUE;
    return CloseHandle(handle);
}

void SimPlatform::Pause(DWORD milliseconds) {
    // Returns at once, so tests of long retry loops take no real time.
    s_current->sleeps.push_back(milliseconds);
}

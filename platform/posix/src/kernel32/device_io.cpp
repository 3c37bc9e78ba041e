// CreateFileA on USB CD-ROM interface paths and DeviceIoControl for the storage adapter query and
// SCSI pass-through. A pass-through request becomes one SG_IO on the drive's SCSI generic node,
// or one message to a simulated device (scsi_sim_wire.h); both start from the same sg_io_hdr.
#include <fcntl.h>
#include <ntddscsi.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry_point.h"
#include "kernel_objects.h"
#include "scsi_sim_wire.h"
#include "usb_cdrom.h"

namespace quill::posix {
namespace {

// The longest time-out Windows accepts for a pass-through request, in seconds (30 hours).
constexpr ULONG kMaxTimeOutSeconds = 108000;
// Host status of sg_io_hdr for a command that timed out.
constexpr unsigned kHostTimedOut = 0x03;

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ECONNREFUSED:
            return ERROR_FILE_NOT_FOUND;
        case EBUSY:
            return ERROR_BUSY;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ETIMEDOUT:
        case EAGAIN:
            return ERROR_SEM_TIMEOUT;
        case EINVAL:
        case EFAULT:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_IO_DEVICE;
    }
}

// An opened drive, with its adapter's alignment read once at open (none: the drive has none).
class DeviceObject : public KernelObject {
  public:
    DeviceObject(int fd, UsbCdrom drive, bool aligned, DWORD alignmentMask)
        : m_fd(fd), m_drive(std::move(drive)), m_aligned(aligned), m_mask(alignmentMask) {}
    ~DeviceObject() override { close(m_fd); }
    int fd() const { return m_fd; }
    const UsbCdrom& drive() const { return m_drive; }
    bool aligned() const { return m_aligned; }
    DWORD alignmentMask() const { return m_mask; }

  private:
    int m_fd;
    UsbCdrom m_drive;
    bool m_aligned;
    DWORD m_mask;
};

// The queue's DMA alignment (a mask, as the block layer keeps it); false when unknown.
bool ReadAlignment(const std::string& file, DWORD* mask) {
    if (file.empty())
        return false;
    char text[32] = {};
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return false;
    *mask = static_cast<DWORD>(std::strtoul(text, nullptr, 10));
    return true;
}

bool SetTimeout(int fd, int option, unsigned milliseconds) {
    timeval tv{static_cast<time_t>(milliseconds / 1000),
               static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Connects to a simulated device and reads its answer to the open; an error code or 0.
DWORD OpenSimulated(const std::string& socketPath, int* fdOut) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        return ERROR_FILE_NOT_FOUND;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ErrorFromErrno(errno);
    scsi_sim::SimOpenReply reply{};
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const DWORD error = ErrorFromErrno(errno);
        close(fd);
        return error;
    }
    SetTimeout(fd, SO_RCVTIMEO, 5000);
    if (recv(fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply) ||
        reply.magic != scsi_sim::kMagic) {
        close(fd);
        return ERROR_FILE_NOT_FOUND;
    }
    if (reply.accessDenied != 0) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    *fdOut = fd;
    return ERROR_SUCCESS;
}

// One command to a simulated device, filling in what SG_IO would: status, host status, residue
// and sense. An error code, or 0.
DWORD SimulatedIo(int fd, sg_io_hdr_t& io) {
    scsi_sim::SimRequest request{};
    request.magic = scsi_sim::kMagic;
    request.direction = io.dxfer_direction == SG_DXFER_TO_DEV     ? scsi_sim::kToDevice
                        : io.dxfer_direction == SG_DXFER_FROM_DEV ? scsi_sim::kFromDevice
                                                                  : scsi_sim::kNone;
    request.cdbLength = io.cmd_len;
    std::memcpy(request.cdb, io.cmdp, io.cmd_len);
    request.transferLength = io.dxfer_len;
    request.timeoutMs = io.timeout;
    if (io.dxfer_len > scsi_sim::kMaxTransfer)
        return ERROR_INVALID_PARAMETER;
    std::vector<unsigned char> message(sizeof request);
    std::memcpy(message.data(), &request, sizeof request);
    if (request.direction == scsi_sim::kToDevice) {
        const auto* data = static_cast<const unsigned char*>(io.dxferp);
        message.insert(message.end(), data, data + io.dxfer_len);
    }
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size()))
        return ErrorFromErrno(errno);
    SetTimeout(fd, SO_RCVTIMEO, io.timeout);
    std::vector<unsigned char> answer(sizeof(scsi_sim::SimReply) + io.dxfer_len + 1);
    const ssize_t got = recv(fd, answer.data(), answer.size(), 0);
    if (got < 0)
        return ErrorFromErrno(errno);
    scsi_sim::SimReply reply{};
    if (static_cast<size_t>(got) < sizeof reply)
        return ERROR_IO_DEVICE;  // the device went away
    std::memcpy(&reply, answer.data(), sizeof reply);
    const size_t data = static_cast<size_t>(got) - sizeof reply;
    if (reply.magic != scsi_sim::kMagic || data != reply.dataLength || data > io.dxfer_len)
        return ERROR_IO_DEVICE;
    if (request.direction == scsi_sim::kFromDevice && data != 0)
        std::memcpy(io.dxferp, answer.data() + sizeof reply, data);
    io.status = reply.scsiStatus;
    io.masked_status = static_cast<unsigned char>((reply.scsiStatus >> 1) & 0x7F);
    io.host_status = reply.hostStatus;
    io.driver_status = 0;
    io.resid = request.direction == scsi_sim::kFromDevice
                   ? static_cast<int>(io.dxfer_len - static_cast<unsigned>(data))
                   : 0;
    const unsigned sense = std::min<unsigned>(reply.senseLength, io.mx_sb_len);
    if (sense != 0 && io.sbp != nullptr)
        std::memcpy(io.sbp, reply.sense, std::min<unsigned>(sense, sizeof reply.sense));
    io.sb_len_wr = static_cast<unsigned char>(std::min<unsigned>(sense, sizeof reply.sense));
    return ERROR_SUCCESS;
}

// IOCTL_STORAGE_QUERY_PROPERTY for StorageAdapterProperty: the adapter descriptor with the block
// queue's DMA alignment. A drive whose alignment is unknown answers ERROR_NOT_SUPPORTED.
BOOL QueryAdapter(const DeviceObject& device, const void* in, DWORD inSize, void* out,
                  DWORD outSize, DWORD* returned) {
    STORAGE_PROPERTY_QUERY query{};
    if (in == nullptr || inSize < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters))
        return Fail(ERROR_INVALID_PARAMETER);
    std::memcpy(&query, in, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
    if (query.PropertyId != StorageAdapterProperty || query.QueryType != PropertyStandardQuery)
        return Fail(ERROR_NOT_SUPPORTED);
    if (!device.aligned())
        return Fail(ERROR_NOT_SUPPORTED);
    STORAGE_ADAPTER_DESCRIPTOR descriptor{};
    descriptor.Version = sizeof descriptor;
    descriptor.Size = sizeof descriptor;
    descriptor.MaximumTransferLength = scsi_sim::kMaxTransfer;
    descriptor.MaximumPhysicalPages = scsi_sim::kMaxTransfer / 4096 + 1;
    descriptor.AlignmentMask = device.alignmentMask();
    descriptor.BusType = BusTypeUsb;
    if (out == nullptr || outSize < sizeof(STORAGE_DESCRIPTOR_HEADER))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // As Windows: as much of the descriptor as fits, the header always.
    const DWORD copied = std::min<DWORD>(outSize, sizeof descriptor);
    std::memcpy(out, &descriptor, copied);
    if (returned != nullptr)
        *returned = copied;
    return TRUE;
}

// IOCTL_SCSI_PASS_THROUGH_DIRECT: the request block's fields as one SG_IO.
BOOL PassThrough(const DeviceObject& device, void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned) {
    if (in == nullptr || out == nullptr || inSize < sizeof(SCSI_PASS_THROUGH_DIRECT) ||
        outSize < sizeof(SCSI_PASS_THROUGH_DIRECT))
        return Fail(ERROR_INVALID_PARAMETER);
    SCSI_PASS_THROUGH_DIRECT block;
    std::memcpy(&block, in, sizeof block);
    if (block.Length != sizeof block || block.CdbLength == 0 || block.CdbLength > 16 ||
        block.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED || block.TimeOutValue == 0 ||
        block.TimeOutValue > kMaxTimeOutSeconds ||
        (block.DataTransferLength != 0 && block.DataBuffer == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    // The sense area must lie inside both buffers, as the block travels in and out.
    const uint64_t senseEnd = uint64_t{block.SenseInfoOffset} + block.SenseInfoLength;
    if (block.SenseInfoLength != 0 &&
        (block.SenseInfoOffset < sizeof block || senseEnd > inSize || senseEnd > outSize))
        return Fail(ERROR_INVALID_PARAMETER);
    // Data buffers must follow the adapter's alignment, which this layer reports from the queue.
    const DWORD mask = device.aligned() ? device.alignmentMask() : 0;
    if ((reinterpret_cast<uintptr_t>(block.DataBuffer) & mask) != 0)
        return Fail(ERROR_INVALID_PARAMETER);

    unsigned char sense[255] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = block.DataTransferLength == 0         ? SG_DXFER_NONE
                         : block.DataIn == SCSI_IOCTL_DATA_OUT ? SG_DXFER_TO_DEV
                         : block.DataIn == SCSI_IOCTL_DATA_IN  ? SG_DXFER_FROM_DEV
                                                               : SG_DXFER_TO_FROM_DEV;
    io.cmd_len = block.CdbLength;
    io.cmdp = block.Cdb;
    io.dxfer_len = block.DataTransferLength;
    io.dxferp = block.DataBuffer;
    io.mx_sb_len = block.SenseInfoLength;
    io.sbp = sense;
    io.timeout = block.TimeOutValue * 1000;
    DWORD error = ERROR_SUCCESS;
    if (device.drive().simulated) {
        error = SimulatedIo(device.fd(), io);
    } else if (ioctl(device.fd(), SG_IO, &io) != 0) {
        error = ErrorFromErrno(errno);
    }
    if (error == ERROR_SUCCESS && io.host_status != 0)
        error = io.host_status == kHostTimedOut ? ERROR_SEM_TIMEOUT : ERROR_IO_DEVICE;
    if (error != ERROR_SUCCESS)
        return Fail(error);
    block.ScsiStatus = io.status;
    block.DataTransferLength -= static_cast<ULONG>(std::max(io.resid, 0));
    block.SenseInfoLength = io.sb_len_wr;
    std::memcpy(out, &block, sizeof block);
    if (io.sb_len_wr != 0)
        std::memcpy(static_cast<unsigned char*>(out) + block.SenseInfoOffset, sense, io.sb_len_wr);
    if (returned != nullptr)
        *returned = io.sb_len_wr != 0 ? block.SenseInfoOffset + io.sb_len_wr
                                      : static_cast<DWORD>(sizeof block);
    Trace(Channel::kDevice, "DeviceIoControl", "cdb %02x, %u bytes, status 0x%02x", block.Cdb[0],
          static_cast<unsigned>(block.DataTransferLength), block.ScsiStatus);
    return TRUE;
}

}  // namespace
}  // namespace quill::posix

using namespace quill::posix;

extern "C" HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile) {
    const Call call =
        Called(__func__, lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
               dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
    return Guard(Channel::kDevice, call, HANDLE{INVALID_HANDLE_VALUE}, [&]() -> HANDLE {
        if (lpFileName == nullptr)
            return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
        // Only device interface paths open here: the plug-in reads no files through this call.
        if (dwCreationDisposition != OPEN_EXISTING)
            return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        for (UsbCdrom& drive : ListUsbCdroms()) {
            if (strcasecmp(drive.interfacePath.c_str(), lpFileName) != 0)
                continue;
            Trace(Channel::kDevice, __func__, "%s is %s", lpFileName, drive.node.c_str());
            int fd = -1;
            DWORD error = ERROR_SUCCESS;
            if (drive.simulated) {
                error = OpenSimulated(drive.node, &fd);
            } else {
                fd = open(drive.node.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0)
                    error = ErrorFromErrno(errno);
            }
            if (error != ERROR_SUCCESS)
                return FailWith(error, INVALID_HANDLE_VALUE);
            DWORD mask = 0;
            const bool aligned = ReadAlignment(drive.alignmentFile, &mask);
            return AddKernelObject(
                std::make_shared<DeviceObject>(fd, std::move(drive), aligned, mask));
        }
        return FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    });
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer,
                                       DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped) {
    const Call call = Called(__func__, hDevice, dwIoControlCode, lpInBuffer, nInBufferSize,
                             lpOutBuffer, nOutBufferSize, lpBytesReturned, lpOverlapped);
    return Guard(Channel::kDevice, call, FALSE, [&]() -> BOOL {
        auto device = FindKernelObject<DeviceObject>(hDevice);
        if (device == nullptr)
            return Fail(ERROR_INVALID_HANDLE);
        if (lpOverlapped != nullptr)
            return Fail(ERROR_NOT_SUPPORTED);
        if (lpBytesReturned != nullptr)
            *lpBytesReturned = 0;
        switch (dwIoControlCode) {
            case IOCTL_STORAGE_QUERY_PROPERTY:
                return QueryAdapter(*device, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                    lpBytesReturned);
            case IOCTL_SCSI_PASS_THROUGH_DIRECT:
                return PassThrough(*device, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                   lpBytesReturned);
            default:
                return Fail(ERROR_INVALID_FUNCTION);
        }
    });
}

// SetupAPI's device-interface enumeration for the CD-ROM interface class. A device information
// set is a snapshot of the USB CD-ROM drives present when it is built.
#include <setupapi.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "entry_point.h"
#include "kernel_objects.h"
#include "usb_cdrom.h"

namespace quill::posix {
namespace {

class DeviceInfoSet : public KernelObject {
  public:
    bool ClosedByCloseHandle() const override { return false; }
    std::vector<std::string> paths;
};

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

}  // namespace
}  // namespace quill::posix

using namespace quill::posix;

extern "C" HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator,
                                                HWND hwndParent, DWORD Flags) {
    const Call call = Called(__func__, ClassGuid, Enumerator, hwndParent, Flags);
    return Guard(Channel::kDevice, call, HDEVINFO{INVALID_HANDLE_VALUE}, [&]() -> HDEVINFO {
        if (ClassGuid == nullptr && (Flags & DIGCF_ALLCLASSES) == 0)
            return FailWith(ERROR_INVALID_PARAMETER, HDEVINFO{INVALID_HANDLE_VALUE});
        auto set = std::make_shared<DeviceInfoSet>();
        // Only device interfaces of the CD-ROM class exist on this layer; any other class is empty.
        if ((Flags & DIGCF_DEVICEINTERFACE) != 0 &&
            (ClassGuid == nullptr || SameGuid(*ClassGuid, GUID_DEVINTERFACE_CDROM))) {
            for (UsbCdrom& drive : ListUsbCdroms())
                set->paths.push_back(std::move(drive.interfacePath));
        }
        Trace(Channel::kDevice, __func__, "%zu interfaces", set->paths.size());
        return AddKernelObject(set);
    });
}

extern "C" BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet,
                                                   PSP_DEVINFO_DATA DeviceInfoData,
                                                   const GUID* InterfaceClassGuid,
                                                   DWORD MemberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    const Call call = Called(__func__, DeviceInfoSet, DeviceInfoData, InterfaceClassGuid,
                             MemberIndex, DeviceInterfaceData);
    return Guard(Channel::kDevice, call, FALSE, [&]() -> BOOL {
        auto set = FindKernelObject<quill::posix::DeviceInfoSet>(DeviceInfoSet);
        if (set == nullptr)
            return Fail(ERROR_INVALID_HANDLE);
        if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
            return Fail(ERROR_INVALID_USER_BUFFER);
        if (!SameGuid(*InterfaceClassGuid, GUID_DEVINTERFACE_CDROM) ||
            MemberIndex >= set->paths.size())
            return Fail(ERROR_NO_MORE_ITEMS);
        DeviceInterfaceData->InterfaceClassGuid = GUID_DEVINTERFACE_CDROM;
        DeviceInterfaceData->Flags = SPINT_ACTIVE;
        DeviceInterfaceData->Reserved = static_cast<ULONG_PTR>(MemberIndex) + 1;
        return TRUE;
    });
}

// SetupAPI's own size rule: a missing or short buffer fails with ERROR_INSUFFICIENT_BUFFER
// (not ERROR_MORE_DATA) and RequiredSize, when given, receives the size.
extern "C" BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
    const Call call =
        Called(__func__, DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
               DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData);
    return Guard(Channel::kDevice, call, FALSE, [&]() -> BOOL {
        auto set = FindKernelObject<quill::posix::DeviceInfoSet>(DeviceInfoSet);
        if (set == nullptr)
            return Fail(ERROR_INVALID_HANDLE);
        if (DeviceInterfaceData == nullptr ||
            DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
            return Fail(ERROR_INVALID_USER_BUFFER);
        const ULONG_PTR member = DeviceInterfaceData->Reserved;
        if (member == 0 || member > set->paths.size())
            return Fail(ERROR_INVALID_PARAMETER);
        const std::string& path = set->paths[member - 1];
        constexpr size_t kFixed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        const size_t needed = kFixed + path.size() + 1;
        if (RequiredSize != nullptr)
            *RequiredSize = static_cast<DWORD>(needed);
        if (DeviceInterfaceDetailData == nullptr) {
            if (DeviceInterfaceDetailDataSize != 0)
                return Fail(ERROR_INVALID_USER_BUFFER);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
            return Fail(ERROR_INVALID_USER_BUFFER);
        if (DeviceInterfaceDetailDataSize < needed)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), path.size() + 1);
        return TRUE;
    });
}

extern "C" BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    const Call call = Called(__func__, DeviceInfoSet);
    return Guard(Channel::kDevice, call, FALSE, [&]() -> BOOL {
        if (!RemoveKernelObject<quill::posix::DeviceInfoSet>(DeviceInfoSet))
            return Fail(ERROR_INVALID_HANDLE);
        return TRUE;
    });
}

// The USB-attached SCSI CD-ROM drives of the machine, as SetupAPI lists them and CreateFileA
// opens them: from sysfs (/sys/class/scsi_generic, opened as /dev/sgN), or, when
// QUILLMARK_TOKEN_SIM names a directory, only the simulated devices found there.
#pragma once

#include <string>
#include <vector>

namespace quill::posix {

struct UsbCdrom {
    std::string interfacePath;  // \\?\USBSTOR#CdRom&Ven_V&Prod_P&Rev_R#SERIAL&LUN#{cd-rom class}
    std::string node;           // the SCSI generic node, or the simulator's socket
    bool simulated = false;
    std::string alignmentFile;  // dma_alignment of the drive's block queue; empty when unknown
};

// In discovery order: sg number, or the simulated devices' folder names.
std::vector<UsbCdrom> ListUsbCdroms();

// The interface path for the drive's SCSI identity, in the form Windows' USBSTOR driver gives
// it: trailing blanks dropped, blanks and characters that cannot stand in a path part as '_'.
std::string UsbCdromInterfacePath(const std::string& vendor, const std::string& product,
                                  const std::string& revision, const std::string& instance);

}  // namespace quill::posix

// Finding USB CD-ROM drives in sysfs, or the simulated ones of QUILLMARK_TOKEN_SIM.
#include "usb_cdrom.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace quill::posix {
namespace {

constexpr char kCdromClass[] = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr char kScsiGeneric[] = "/sys/class/scsi_generic";
constexpr int kScsiTypeCdrom = 5;

// The first line of a sysfs attribute, without its line end; empty when it cannot be read.
std::string ReadAttribute(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

bool IsFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string IdPart(const std::string& text) {
    std::string part = text;
    while (!part.empty() && part.back() == ' ')
        part.pop_back();
    for (char& c : part) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7F || c == '#' || c == '\\' || c == '/' || c == '&' || c == '?')
            c = '_';
    }
    return part;
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
    if (listing == nullptr)
        return names;
    while (dirent* entry = readdir(listing.get())) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    return names;
}

// "sg2" before "sg10": by length, then by text.
bool NaturalLess(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The USB serial number of the interface a SCSI device hangs from: the nearest ancestor folder
// that is a USB device (it has idVendor) tells it.
std::string UsbSerial(std::string device) {
    while (device.size() > 1) {
        const size_t slash = device.rfind('/');
        if (slash == std::string::npos || slash == 0)
            break;
        device.resize(slash);
        if (IsFile(device + "/idVendor"))
            return ReadAttribute(device + "/serial");
    }
    return {};
}

std::vector<UsbCdrom> ListSimulated(const std::string& root) {
    std::vector<std::string> names = Entries(root);
    std::sort(names.begin(), names.end());
    std::vector<UsbCdrom> drives;
    for (const std::string& name : names) {
        const std::string dir = root + "/" + name;
        const std::string vendor = ReadAttribute(dir + "/vendor");
        if (vendor.empty())
            continue;  // not a device folder
        std::string serial = ReadAttribute(dir + "/serial");
        UsbCdrom drive;
        drive.interfacePath = UsbCdromInterfacePath(vendor, ReadAttribute(dir + "/model"),
                                                    ReadAttribute(dir + "/rev"),
                                                    (serial.empty() ? name : serial) + "&0");
        drive.node = dir + "/sg";
        drive.simulated = true;
        if (IsFile(dir + "/dma_alignment"))
            drive.alignmentFile = dir + "/dma_alignment";
        drives.push_back(std::move(drive));
    }
    return drives;
}

std::vector<UsbCdrom> ListSysfs() {
    std::vector<std::string> names = Entries(kScsiGeneric);
    std::sort(names.begin(), names.end(), NaturalLess);
    std::vector<UsbCdrom> drives;
    for (const std::string& name : names) {
        char resolved[PATH_MAX];
        const std::string link = std::string(kScsiGeneric) + "/" + name + "/device";
        if (realpath(link.c_str(), resolved) == nullptr)
            continue;
        const std::string device = resolved;
        if (device.find("/usb") == std::string::npos ||
            std::atoi(ReadAttribute(device + "/type").c_str()) != kScsiTypeCdrom)
            continue;
        std::string serial = UsbSerial(device);
        const size_t colon = device.rfind(':');
        const std::string lun = colon == std::string::npos ? "0" : device.substr(colon + 1);
        UsbCdrom drive;
        drive.interfacePath = UsbCdromInterfacePath(
            ReadAttribute(device + "/vendor"), ReadAttribute(device + "/model"),
            ReadAttribute(device + "/rev"), (serial.empty() ? name : serial) + "&" + lun);
        drive.node = "/dev/" + name;
        for (const std::string& block : Entries(device + "/block")) {
            const std::string file = device + "/block/" + block + "/queue/dma_alignment";
            if (IsFile(file)) {
                drive.alignmentFile = file;
                break;
            }
        }
        drives.push_back(std::move(drive));
    }
    return drives;
}

}  // namespace

std::string UsbCdromInterfacePath(const std::string& vendor, const std::string& product,
                                  const std::string& revision, const std::string& instance) {
    std::string inst = instance;
    for (char& c : inst) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7F || c == '#' || c == '\\' || c == '/')
            c = '_';
    }
    return "\\\\?\\USBSTOR#CdRom&Ven_" + IdPart(vendor) + "&Prod_" + IdPart(product) + "&Rev_" +
           IdPart(revision) + "#" + inst + "#" + kCdromClass;
}

std::vector<UsbCdrom> ListUsbCdroms() {
    const char* simulated = std::getenv("QUILLMARK_TOKEN_SIM");
    if (simulated != nullptr && simulated[0] != '\0')
        return ListSimulated(simulated);
    return ListSysfs();
}

}  // namespace quill::posix

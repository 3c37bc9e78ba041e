// The POSIX layer's device calls against simulated devices: SetupAPI's listing of USB CD-ROM
// interfaces, CreateFileA on their paths, the adapter query, SCSI pass-through, and named
// mutexes shared between processes.
#include <gtest/gtest.h>
#include <ntddscsi.h>
#include <setupapi.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_objects.h"
#include "sim_process.h"
#include "util/win32.h"

namespace {

// Five devices, listed in this order as indexes 0 to 4. The tests lean on the differences: a has a
// serial and mask 3, b has no serial, c reports no alignment, and d and e are listed but refuse to
// open in two different ways.
constexpr char kDevices[] = R"(
[a]
usb_serial = 0001
dma_alignment = 3
[b]
vendor = OTHER
[c]
revision = 1.02
dma_alignment = none
[d]
open = denied
[e]
open = missing
)";

// Walks the interface list to its end and checks the calling protocol on the way. The checks are
// EXPECTs because a function that returns a value cannot use ASSERT, so callers test the number of
// paths before indexing.
std::vector<std::string> ListPaths() {
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CDROM, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CDROM, i, &data);
         ++i) {
        DWORD size = 0;
        // The detail call is made with no buffer first: it fails, yet stores the size needed,
        // which depends on the length of the path.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<char> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        // cbSize names the fixed structure, not the buffer. The buffer's length goes in the size
        // argument.
        detail->cbSize = sizeof *detail;
        // One byte less than the reported size has to fail, which shows that the size is exact and
        // counts the terminator.
        EXPECT_FALSE(
            SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size - 1, nullptr, nullptr));
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr));
        paths.emplace_back(detail->DevicePath);
    }
    // Shows that the loop ended because the index ran past the last interface and not through
    // another failure. It must be read before the next call can replace the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The set is gone after the first destroy, so the same handle is refused the second time.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    return paths;
}

// The simulated devices are started once for the suite and shared by its tests, so what one test
// leaves in a device's log is still there for the next. m_env is built from s_sim->dir() with each
// test object, which works because SetUpTestSuite has run by then.
class DeviceLayer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_sim = new tokensim::SimProcess(kDevices); }
    static void TearDownTestSuite() { delete s_sim; }
    void SetUp() override { ASSERT_TRUE(s_sim->ok()); }

    // Gives INVALID_HANDLE_VALUE on failure with the reason in the last error. The caller closes
    // what it gets.
    static HANDLE Open(const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    static tokensim::SimProcess* s_sim;
    tokensim::TokenSimEnvironment m_env{s_sim->dir()};
};
tokensim::SimProcess* DeviceLayer::s_sim = nullptr;

TEST_F(DeviceLayer, ListsInterfacesInTheWindowsForm) {
    const std::vector<std::string> paths = ListPaths();
    const char* kClass = "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    ASSERT_EQ(paths.size(), 5u);
    // The part after the second # is the configured serial where there is one, 0001 for a, and the
    // section's name where there is none, b for the next device.
    EXPECT_EQ(paths[0],
              std::string("\\\\?\\USBSTOR#CdRom&Ven_AEGIS&Prod_CD-ROM&Rev_1.01#0001&0") + kClass);
    EXPECT_EQ(paths[1],
              std::string("\\\\?\\USBSTOR#CdRom&Ven_OTHER&Prod_CD-ROM&Rev_1.01#b&0") + kClass);
    // The first 48 characters end exactly after the revision: 4 of prefix, 40 up to "Rev_" and 4
    // for "1.02".
    EXPECT_EQ(paths[2].substr(0, 48), "\\\\?\\USBSTOR#CdRom&Ven_AEGIS&Prod_CD-ROM&Rev_1.02");

    // Another class has no interfaces here.
    const GUID other{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    HDEVINFO set =
        SetupDiGetClassDevsA(&other, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &other, 0, &data));
    // The structure's size is checked before anything is listed. Index 0 of the CD-ROM class may
    // fail here just because cbSize is wrong, and the error code tells this from an empty list.
    data.cbSize = 1;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CDROM, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    EXPECT_FALSE(CloseHandle(set));  // a set is destroyed by its own call
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(DeviceLayer, OpensListedPathsInAnyCaseAndNothingElse) {
    const std::vector<std::string> paths = ListPaths();
    ASSERT_EQ(paths.size(), 5u);
    std::string lower = paths[0];
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    HANDLE device = Open(lower);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(device));
    // A closed handle must be unknown to the layer afterwards, so a double close reports an error
    // and does not succeed quietly.
    EXPECT_FALSE(CloseHandle(device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Two listed devices that refuse, a listed path with one character too many, and a file that
    // exists on the machine. The last shows that this call does not fall back to opening ordinary
    // files.
    struct Row {
        std::string path;
        DWORD error;
    } rows[] = {{paths[3], ERROR_ACCESS_DENIED},
                {paths[4], ERROR_FILE_NOT_FOUND},
                {paths[0] + "x", ERROR_FILE_NOT_FOUND},
                {"/etc/passwd", ERROR_FILE_NOT_FOUND}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(Open(row.path), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), row.error);
    }
}

TEST_F(DeviceLayer, AdapterQueryGivesTheQueueAlignment) {
    const std::vector<std::string> paths = ListPaths();
    // The query is two four-byte enums and one byte padded to four, which gives the 12 passed as
    // its size below.
    STORAGE_PROPERTY_QUERY query{StorageAdapterProperty, PropertyStandardQuery, {0}};
    HANDLE a = Open(paths[0]);
    STORAGE_DESCRIPTOR_HEADER header{};
    DWORD returned = 0;
    // The query runs twice: the first call has room for the header alone and learns the full size
    // from it, the second fetches the descriptor into a buffer of that size.
    ASSERT_TRUE(DeviceIoControl(a, IOCTL_STORAGE_QUERY_PROPERTY, &query, 12, &header, sizeof header,
                                &returned, nullptr));
    EXPECT_EQ(returned, sizeof header);
    // The mask is four bytes wide, so the reported size must reach four bytes past its offset or
    // the value read below would not have come from the device.
    ASSERT_GE(header.Size, offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask) + 4);
    std::vector<BYTE> buffer(header.Size);
    ASSERT_TRUE(DeviceIoControl(a, IOCTL_STORAGE_QUERY_PROPERTY, &query, 12, buffer.data(),
                                header.Size, &returned, nullptr));
    STORAGE_ADAPTER_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, buffer.data(), sizeof descriptor);
    EXPECT_EQ(descriptor.AlignmentMask, 3u);
    // A control code the layer does not know fails with an error of its own, even on a valid open
    // device.
    EXPECT_FALSE(DeviceIoControl(a, 0x12345, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(a);

    HANDLE c = Open(paths[2]);  // no alignment known
    EXPECT_FALSE(DeviceIoControl(c, IOCTL_STORAGE_QUERY_PROPERTY, &query, 12, &header,
                                 sizeof header, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    CloseHandle(c);
}

// The request and its sense area travel as one buffer. The sense bytes start at 56 + 4 = 60 and
// end at 92, and the pointer inside sptd aligns the whole to 96.
struct Block {
    SCSI_PASS_THROUGH_DIRECT sptd;
    ULONG filler;
    UCHAR sense[32];
};

TEST_F(DeviceLayer, PassThroughCarriesTheRequestBlock) {
    static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56 && sizeof(Block) == 96,
                  "the 64-bit Windows layout");
    static_assert(offsetof(Block, sense) == 60, "the sense area follows the filler");
    const std::vector<std::string> paths = ListPaths();
    HANDLE device = Open(paths[0]);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // The device's mask is 3, so a buffer address must have its two low bits clear. alignas(4)
    // ensures this for both arrays, and frame + 1 further down breaks it on purpose.
    alignas(4) BYTE command[8] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x4F, 0x00, 0x00};
    alignas(4) BYTE frame[128] = {};
    // Rebuilds the block for each request, because the call writes its results into the same
    // memory it reads the request from. Afterwards the caller finds the status and the transferred
    // length in that block.
    auto run = [&](UCHAR dataIn, void* buffer, ULONG length, Block* block) {
        *block = Block{};
        block->sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
        block->sptd.CdbLength = 10;
        block->sptd.SenseInfoLength = 32;
        block->sptd.DataIn = dataIn;
        block->sptd.DataTransferLength = length;
        block->sptd.TimeOutValue = 2;
        block->sptd.DataBuffer = buffer;
        block->sptd.SenseInfoOffset = offsetof(Block, sense);
        block->sptd.Cdb[0] = 0xFF;
        DWORD returned = 0;
        return DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, block, sizeof *block, block,
                               sizeof *block, &returned, nullptr);
    };
    Block block;
    // A command takes two requests: data-out delivers it, then data-in collects the reply. The
    // reverse order would have no reply to collect.
    ASSERT_TRUE(run(SCSI_IOCTL_DATA_OUT, command, sizeof command, &block));
    EXPECT_EQ(block.sptd.ScsiStatus, 0);
    ASSERT_TRUE(run(SCSI_IOCTL_DATA_IN, frame, 5, &block));
    EXPECT_EQ(block.sptd.DataTransferLength, 5u);
    // The reply's last two bytes, 90 00, are the smart card status word for success. The three
    // before them are the frame's own header.
    const BYTE expected[] = {0x01, 0x00, 0x02, 0x90, 0x00};
    EXPECT_EQ(0, std::memcmp(frame, expected, sizeof expected));

    // A buffer off the adapter's alignment, or a sense area outside the block, is refused.
    EXPECT_FALSE(run(SCSI_IOCTL_DATA_IN, frame + 1, 5, &block));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    block = Block{};
    block.sptd.Length = sizeof block.sptd;
    block.sptd.CdbLength = 10;
    block.sptd.SenseInfoLength = 32;
    // 90 + 32 = 122 lies beyond the 96 bytes of the block. DataBuffer stays null with length 0, so
    // its alignment cannot be what gets refused.
    block.sptd.SenseInfoOffset = 90;
    block.sptd.TimeOutValue = 2;
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, &block, sizeof block,
                                 &block, sizeof block, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(device);
    // The two accepted requests are logged and the two refused ones never reach the device. The
    // count relies on this being the one test of the suite that sends requests to a.
    EXPECT_EQ(s_sim->Log("a").size(), 2u);
}

// Named mutexes: shared by name across processes, recursive per thread, abandoned by a killed
// owner. Each case uses a name of its own, this process's own too, since named mutexes are shared
// by every process of the user; a killed process leaves its name's object behind.
std::string UniqueName(const char* what) {
    return tokensim::OwnName(std::string("QuillTestMutex") + what);
}

TEST(NamedMutex, SharedAcrossProcessesWithWindowsResults) {
    const std::string name = UniqueName("shared");
    HANDLE mine = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // A second handle to the same object. ERROR_ALREADY_EXISTS comes with a valid handle, so it is
    // information and not a failure.
    HANDLE again = CreateMutexA(nullptr, FALSE, name.c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Waiting through either handle counts on the one mutex. After these two waits it is held
    // twice and needs two releases before another process can have it.
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);  // recursive for its owner
    // The pipes fix the order: the child reports its timeout, then blocks until the parent has
    // released the mutex and sent a byte. Without them the child could wait at the wrong moment.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t child = fork();
    if (child == 0) {
        HANDLE theirs = CreateMutexA(nullptr, FALSE, name.c_str());
        // The parent still holds the mutex here, so the right outcome is a timeout, reported as T.
        char result = WaitForSingleObject(theirs, 100) == WAIT_TIMEOUT ? 'T' : 'x';
        char go;
        (void)!write(fromChild[1], &result, 1);
        (void)!read(toChild[0], &go, 1);
        // O stands for acquired and released, r for a release that failed, x for a wait that
        // failed.
        result = WaitForSingleObject(theirs, 5000) == WAIT_OBJECT_0 ? 'O' : 'x';
        result = ReleaseMutex(theirs) ? result : 'r';
        CloseHandle(theirs);
        (void)!write(fromChild[1], &result, 1);
        // _exit leaves without running the test framework's exit code or flushing output buffers
        // copied by fork.
        _exit(0);
    }
    char result = 0;
    ASSERT_EQ(read(fromChild[0], &result, 1), 1);
    EXPECT_EQ(result, 'T');
    EXPECT_TRUE(ReleaseMutex(mine));
    EXPECT_TRUE(ReleaseMutex(again));
    // The two releases match the two waits, so a third finds the thread no longer the owner.
    EXPECT_FALSE(ReleaseMutex(mine));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    ASSERT_EQ(read(fromChild[0], &result, 1), 1);
    EXPECT_EQ(result, 'O');
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(CloseHandle(mine));
    EXPECT_TRUE(CloseHandle(again));
    // With both handles closed, a wait reports failure at once and does not block.
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_FAILED);
}

TEST(NamedMutex, KilledOwnerLeavesItAbandonedOnce) {
    const std::string name = UniqueName("killed");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        HANDLE held = CreateMutexA(nullptr, FALSE, name.c_str());
        WaitForSingleObject(held, INFINITE);
        (void)!write(ready[1], "h", 1);
        pause();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_TIMEOUT);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WaitForSingleObject(mutex, 5000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    EXPECT_EQ(shm_unlink(quill::posix::NamedMutexObjectName(name.c_str()).c_str()), 0);
}

TEST(NamedMutex, UnnamedAndInitiallyOwned) {
    // Created as owned, so the first release succeeds without a wait and the second has nothing
    // left to release.
    HANDLE local = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(ReleaseMutex(local));
    EXPECT_FALSE(ReleaseMutex(local));
    EXPECT_TRUE(CloseHandle(local));
    // 300 characters exceed the MAX_PATH limit of 260 on object names, so no mutex is made.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, std::string(300, 'n').c_str()), nullptr);
}

}  // namespace

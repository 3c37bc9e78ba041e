// The token transport and queries in process, over simulated tokens plugged into the platform
// operations (sim_platform.h): discovery, lock names, opening, the frame loop with its result
// codes and bounds, the three commands, the TLV walk and the token walk. The mutexes are the
// system's: Wine's on the Windows build, our layer's on Linux.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim_platform.h"
#include "ukey/token_info.h"
#include "ukey/token_query.h"
#include "ukey/token_transport.h"

namespace {

// Trace text of the running test, in the order it was written. It is a global because the sink is
// a plain function that carries no context; SetUp empties it so that indexes and back() refer to
// the current test.
std::vector<std::string> g_trace;
void Collect(const char* text) {
    g_trace.emplace_back(text);
}

class Transport : public ::testing::Test {
  protected:
    void SetUp() override {
        g_trace.clear();
        setTokenTraceSink(Collect);
    }
    // Collect goes out of use here, so tests outside this fixture add nothing to g_trace.
    void TearDown() override { setTokenTraceSink(nullptr); }

    // Opens token 0 of `sim`, failing the test when it does not open.
    static USBDevice Open(SimPlatform& sim, size_t i = 0) {
        USBDevice device;
        // EXPECT and not ASSERT: an ASSERT macro returns without a value, which a function
        // returning a USBDevice cannot do. A failed open therefore still hands the device back to
        // the caller.
        EXPECT_EQ(openUSBDevice(sim.Path(i).c_str(), &device), 0);
        return device;
    }
};

// CLA, INS, P1, P2 and Le. P1 has its top bit set, so its low five bits (0x0C) select the file by
// short identifier and P2 = 0 is the offset.
const BYTE kReadBinary[] = {0x00, 0xB0, 0x8C, 0x00, 0x00};

// A configuration value for a file of n bytes. The response to READ BINARY is two bytes longer
// because of the status word: FileOf(8) gives 10 and FileOf(258) gives 260.
std::string FileOf(size_t n) {
    std::string hex = "hex:";
    for (size_t i = 0; i < n; ++i)
        hex += "5A";
    return hex;
}

TEST_F(Transport, DiscoveryMatchesTheAegisPathAndStopsAtTheCapacity) {
    // Path(i) numbers the sections from 0, matching or not: [other] is 1 and [newer] is 3. Five
    // sections match, at 0, 2, 4, 5 and 6, so the last one, [t5], is what the capacity of 4 cuts
    // off.
    SimPlatform sim(R"(
[t1]
[other]
vendor = OTHER
[t2]
[newer]
revision = 1.02
[t3]
vendor = aegis
product = cd-rom
[t4]
[t5]
)");
    char* paths[4] = {};
    // Capacity going in, number of paths found coming out; it has to be set again before the next
    // call.
    DWORD count = 4;
    ASSERT_EQ(enumUSBDevices(paths, &count), 0);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(paths[0], sim.Path(0));
    EXPECT_EQ(paths[1], sim.Path(2));
    EXPECT_EQ(paths[2], sim.Path(4));  // letter case does not matter
    EXPECT_EQ(paths[3], sim.Path(5));
    // Besides releasing the strings this nulls the entries, which the loop below checks and which
    // lets the array be used again for the failing call.
    freeDevicePaths(paths, count);
    for (char* p : paths)
        EXPECT_EQ(p, nullptr);

    sim.failClassDevs = true;
    count = 4;
    EXPECT_EQ(enumUSBDevices(paths, &count), TOKEN_ERR_ENUM);
}

TEST_F(Transport, LockNamesDropBackslashesAndRaiseLetters) {
    char name[kTokenLockNameSize];
    formLockName("SAMT", "\\\\?\\usbstor#cdrom&ven_aegis&prod_cd-rom&rev_1.01#1&0#{x}", name);
    EXPECT_STREQ(name, "SAMT?USBSTOR#CDROM&VEN_AEGIS&PROD_CD-ROM&REV_1.01#1&0#{X}");
    const std::string longPath(400, 'a');
    // The 400 letters are cut so that prefix and path together make 259 characters: 4 of "SAMF"
    // and 255 of the path, then the terminator.
    formLockName("SAMF", longPath.c_str(), name);
    EXPECT_EQ(std::strlen(name), 259u);
    EXPECT_EQ(std::string(name), "SAMF" + std::string(255, 'A'));
}

TEST_F(Transport, OpenGivesEachResultAndLeavesNothingOpenOnFailure) {
    // The sections are tokens 0 to 3 in this order; the calls below refer to them by these
    // numbers.
    SimPlatform sim(R"(
[ok]
dma_alignment = 511
[denied]
open = denied
[gone]
open = missing
[plain]
dma_alignment = none
)");
    USBDevice device = Open(sim);
    EXPECT_EQ(device.dwAlignmentMask, 511u);
    EXPECT_NE(device.hExchangeMutex, nullptr);
    EXPECT_NE(device.hQueryMutex, nullptr);
    closeUSBDevice(&device);
    EXPECT_EQ(device.hDevice, nullptr);
    EXPECT_EQ(device.hQueryMutex, nullptr);
    EXPECT_EQ(sim.openDevices(), 0u);
    ASSERT_GE(g_trace.size(), 3u);
    EXPECT_EQ(g_trace[0], "------------openUSBDevice------------\n");
    EXPECT_EQ(g_trace[1],
              "openUSBDevice, "
              "SAMT=SAMT?USBSTOR#CDROM&VEN_AEGIS&PROD_CD-ROM&REV_1.01#OK&0#{53F56308-B6BF-11D0-"
              "94F2-00A0C91EFB8B}\n");

    USBDevice failed;
    // The codes tell the failing step apart: -5 for access denied, -3 for another CreateFile
    // error, -4 for the adapter query and -2 for the locks.
    EXPECT_EQ(openUSBDevice(sim.Path(1).c_str(), &failed), -5);
    EXPECT_EQ(openUSBDevice(sim.Path(2).c_str(), &failed), -3);
    EXPECT_EQ(g_trace.back(), "openUSBDevice,CreateFile failed, dwError=2!\n");
    sim.adapterError = ERROR_IO_DEVICE;
    EXPECT_EQ(openUSBDevice(sim.Path(0).c_str(), &failed), -4);
    // The adapter query needs an open device, so the -4 path has a handle to close before it
    // returns.
    EXPECT_EQ(sim.openDevices(), 0u);
    sim.adapterError = ERROR_NOT_SUPPORTED;  // not an end of the query: no descriptor, mask 0
    // The notice about a missing descriptor is printed to stdout and does not go through the trace
    // sink, hence the capture.
    testing::internal::CaptureStdout();
    device = Open(sim);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "   ***** No adapter descriptor supported on the device *****\n");
    EXPECT_EQ(device.dwAlignmentMask, 0u);
    closeUSBDevice(&device);
    // With the injected error gone, the same notice must now come from token 3's own setting,
    // dma_alignment = none.
    sim.adapterError = 0;
    testing::internal::CaptureStdout();
    device = Open(sim, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "   ***** No adapter descriptor supported on the device *****\n");
    closeUSBDevice(&device);
    sim.failMutex = true;
    EXPECT_EQ(openUSBDevice(sim.Path(0).c_str(), &failed), -2);
    EXPECT_EQ(failed.hExchangeMutex, nullptr);
    EXPECT_EQ(sim.openDevices(), 0u);
}

// One exchange of READ BINARY against a token configured by `settings`, with the capacity given.
struct ExchangeRow {
    const char* name;
    std::string settings;
    // Size passed in as the buffer's length. The response data and its two status bytes both have
    // to fit.
    DWORD capacity;
    // Expected both as sendCommand's return value and in the device's dwLastStatus.
    int result;
    DWORD length;  // checked on success
    std::vector<unsigned> requested;
};

// The data-in sizes asked for when every frame brings `chunk` bytes, for `frames` frames.
std::vector<unsigned> FrameSizes(unsigned capacity, unsigned chunk, unsigned frames) {
    std::vector<unsigned> sizes;
    // A frame carries up to 125 data bytes and 3 more, so a request is the room left plus 3, at
    // most 128. Capacity 320 with chunks of 125 gives 128, 128 and 320 - 250 + 3 = 73. With chunks
    // of 9, the 23rd request is the first below 128: 320 - 198 + 3 = 125.
    for (unsigned i = 0, received = 0; i < frames; ++i, received += chunk)
        sizes.push_back(capacity - received + 3 < 128 ? capacity - received + 3 : 128);
    return sizes;
}

TEST_F(Transport, FrameLoopResults) {
    // With the status word these are responses of 10, 260 and 125 bytes. The last just fills one
    // frame, so at capacity 100 a single final frame is already too long.
    const std::string f10 = FileOf(8), f258 = FileOf(258), f123 = FileOf(123);
    // The bounds are tested from both sides. 40 busy frames and then the answer make 41 requests
    // and succeed, while a 41st busy frame ends the exchange. 260 bytes take 29 frames in chunks
    // of 9, which pass, but 33 in chunks of 8, which fail. At capacity 250 two frames of 125 fill
    // the buffer while the device still announces more, so no third request is made.
    const ExchangeRow rows[] = {
        {"one final frame", "file = " + f10, 320, 0, 10, {128}},
        {"continuation frames", "file = " + f258, 320, 0, 260, {128, 128, 73}},
        {"continuation reaching the capacity",
         "file = " + f258,
         250,
         TOKEN_ERR_FRAME,
         0,
         {128, 128}},
        {"a final frame longer than the room left",
         "file = " + f123,
         100,
         TOKEN_ERR_FRAME,
         0,
         {103}},
        {"a length field over 125", "length_field = 126", 320, TOKEN_ERR_FRAME, 0, {128}},
        {"frame status 00", "final_status = 0", 320, TOKEN_ERR_FRAME, 0, {128}},
        {"frame status 02", "final_status = 2", 320, TOKEN_ERR_FRAME, 0, {128}},
        {"receive SCSI status", "receive_scsi_status = 2", 320, TOKEN_ERR_RECEIVE_STATUS, 0, {128}},
        {"send SCSI status", "send_scsi_status = 2", 320, TOKEN_ERR_SEND_STATUS, 0, {}},
        {"busy frames up to the bound", "busy = 40", 320, 0, 55, std::vector<unsigned>(41, 128)},
        {"busy frames past the bound", "busy = 41", 320, TOKEN_ERR_FRAME, 0,
         std::vector<unsigned>(41, 128)},
        // A device that answers "more" without data would otherwise be asked again for ever.
        {"a continuation frame without data", "empty_more = 1", 320, TOKEN_ERR_FRAME, 0, {128}},
        {"endless continuation frames without data",
         "empty_more = 1000000",
         320,
         TOKEN_ERR_FRAME,
         0,
         {128}},
        {"data frames up to the bound", "chunk = 9\nfile = " + f258, 320, 0, 260,
         FrameSizes(320, 9, 29)},
        {"data frames past the bound", "chunk = 8\nfile = " + f258, 320, TOKEN_ERR_FRAME, 0,
         FrameSizes(320, 8, 33)},
    };
    for (const ExchangeRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new simulator for each row, so switches and counts such as busy start afresh.
        SimPlatform sim(std::string("[t]\ndma_alignment = 7\n") + row.settings + "\n");
        USBDevice device = Open(sim);
        // Drops what opening the device may have recorded, before the exchange is measured.
        sim.Events(0);
        // The 16 extra bytes are a guard zone the transport is not told about. 0xEE differs from
        // the 0x5A of the file data, so an overrun shows.
        std::vector<BYTE> response(row.capacity + 16, 0xEE);
        DWORD length = row.capacity;
        EXPECT_EQ(sendCommand(&device, kReadBinary, sizeof kReadBinary, response.data(), &length),
                  row.result);
        EXPECT_EQ(device.dwLastStatus, static_cast<DWORD>(row.result));
        // After a failure the length is left unchecked; the rows hold 0 there as a filler.
        if (row.result == 0) {
            EXPECT_EQ(length, row.length);
        }
        EXPECT_EQ(sim.Requested(0), row.requested);
        for (size_t i = row.capacity; i < response.size(); ++i)
            ASSERT_EQ(response[i], 0xEE) << "written past the buffer at " << i;
        // 50 ms after the send and after each busy frame, nothing else.
        for (DWORD ms : sim.sleeps)
            EXPECT_EQ(ms, 50u);
        closeUSBDevice(&device);
    }
}

TEST_F(Transport, FailedCallsAndPauses) {
    SimPlatform sim("[t]\nbusy = 2\n");
    USBDevice device = Open(sim);
    BYTE response[320];
    DWORD length = sizeof response;
    EXPECT_EQ(sendCommand(&device, kReadBinary, sizeof kReadBinary, response, &length), 0);
    // One pause after the send and one after each of the two busy frames. The final frame adds
    // none.
    EXPECT_EQ(sim.sleeps, (std::vector<DWORD>{50, 50, 50}));
    sim.failSendCall = true;
    EXPECT_EQ(sendCommand(&device, kReadBinary, sizeof kReadBinary, response, &length),
              TOKEN_ERR_SEND);
    sim.failSendCall = false;
    sim.failReceiveCall = true;
    EXPECT_EQ(sendCommand(&device, kReadBinary, sizeof kReadBinary, response, &length),
              TOKEN_ERR_RECEIVE);
    EXPECT_EQ(device.dwLastStatus, static_cast<DWORD>(TOKEN_ERR_RECEIVE));
    closeUSBDevice(&device);
}

// A thread that ends while owning a lock leaves it abandoned; the next caller fails once and
// the lock is free again for the one after.
TEST_F(Transport, AbandonedLocksAreHandedOn) {
    SimPlatform sim("[t]\nsn = SN-ABANDONED\n");
    USBDevice device = Open(sim);
    auto abandon = [](HANDLE mutex) {
        // A mutex belongs to the thread that took it, so the wait must run in a thread of its own.
        // The join makes sure that thread has ended, and the lock is abandoned, before the caller
        // tries it.
        std::thread([mutex] { WaitForSingleObject(mutex, INFINITE); }).join();
    };
    BYTE response[320];
    DWORD length = sizeof response;
    abandon(device.hExchangeMutex);
    EXPECT_EQ(sendCommand(&device, kReadBinary, sizeof kReadBinary, response, &length), -1);
    // The length is both input and output, so the capacity is restored before the retry.
    length = sizeof response;
    EXPECT_EQ(sendCommand(&device, kReadBinary, sizeof kReadBinary, response, &length), 0);

    DeviceInformation info;
    abandon(device.hQueryMutex);
    EXPECT_FALSE(QueryDeviceInformation(&device, &info));
    EXPECT_EQ(g_trace.back(), "QueryDeviceInformation failed, WAIT_ABANDONED!\n");
    EXPECT_TRUE(QueryDeviceInformation(&device, &info));
    EXPECT_STREQ(info.szSN, "SN-ABANDONED");
    closeUSBDevice(&device);
}

// Runs one complete query against a single token with these settings. A caller that passes no `ok`
// judges by the fields alone.
DeviceInformation Query(const std::string& settings, bool* ok = nullptr) {
    SimPlatform sim("[t]\n" + settings + "\n");
    USBDevice device;
    EXPECT_EQ(openUSBDevice(sim.Path(0).c_str(), &device), 0);
    DeviceInformation info;
    // A filler that is neither zero nor a valid result: a field that reads as empty afterwards was
    // cleared by the query, not left as it was.
    std::memset(&info, 0x55, sizeof info);
    const bool result = QueryDeviceInformation(&device, &info);
    if (ok != nullptr)
        *ok = result;
    // Closing goes through the platform operations, so it has to come before `sim` is destroyed at
    // the end of the function.
    closeUSBDevice(&device);
    return info;
}

TEST_F(Transport, QueryFillsTheRecord) {
    bool ok = false;
    // The 12 head bytes are split by the query: the first 8 become szHead8Hex and the last 4
    // szHead4Hex, two hex digits a byte.
    DeviceInformation info = Query(
        "sn = 0123456789ABCDEF\nc1 = C1VALUE\ncfca = CFCA-ID-0001\nhead = "
        "hex:0102030405060708A0B1C2D3",
        &ok);
    EXPECT_TRUE(ok);
    EXPECT_STREQ(info.szSN, "0123456789ABCDEF");  // 16 bytes, whole
    EXPECT_STREQ(info.szC1, "C1VALUE");
    EXPECT_STREQ(info.szC2, "");
    EXPECT_STREQ(info.szCFCAId, "CFCA-ID-0001");
    EXPECT_STREQ(info.szHead8Hex, "0102030405060708");
    EXPECT_STREQ(info.szHead4Hex, "A0B1C2D3");
    // Exactly 40 characters are compared, 8 of text and 32 dots; the terminator behind them is
    // checked on its own.
    EXPECT_EQ(std::string(info.szFileText, 40), std::string("FILE12 t").append(32, '.'));
    EXPECT_EQ(info.szFileText[40], 0);
    EXPECT_EQ(info.bFileTail[0], 0xA0);
    EXPECT_EQ(info.bFileTail[11], 0xAB);
    EXPECT_EQ(g_trace[g_trace.size() - 1],
              "QueryDeviceInformation,selectFile, sw=0x9000, retFlag=1\n");
}

struct TlvRow {
    const char* name;
    const char* tlv;
    const char* sn;
    const char* c2;
    const char* cfca;
};

TEST_F(Transport, InformationElements) {
    // Tag C0 fills the serial number, C2 szC2 and C5 the CFCA id; E1 and E2 are containers that
    // the walk enters. A tag starting DF continues in the next byte, and on while that byte's top
    // bit is set: DF 20 has two bytes, DF 81 01 three. In the first row E1's 12 bytes hold C0 (4
    // bytes) and E2 (8 bytes), whose C2 value is a zero byte and so reads as an empty string.
    const TlvRow rows[] = {
        {"nested constructed element", "E1 0C C0 02 41 42 E2 06 C2 01 00 C5 01 5A", "AB", "", "Z"},
        {"00 ends the walk, values before it kept", "E1 08 C0 01 41 00 C5 01 5A 00", "A", "", ""},
        {"FF ends the walk", "E1 06 C0 01 41 FF C5 01", "A", "", ""},
        {"two-byte tags ignored", "E1 09 DF 20 01 58 C0 02 41 42 00", "AB", "", ""},
        {"three-byte tag then a value", "E1 0A DF 81 01 01 58 C5 01 5A 00 00", "", "", "Z"},
        {"a later tag replaces the earlier", "E1 06 C0 01 41 C0 01 42", "B", "", ""},
        {"values cut to their field", "E1 14 C0 12 303132333435363738394142434445464748",
         "0123456789ABCDEF", "", ""},
        {"a long C2", "E1 0B C2 09 313233343536373839", "", "12345678", ""},
        {"long form lengths", "E1 81 05 C0 82 00 01 41", "A", "", ""},
        {"a child past the value's end", "E1 04 C0 01 41 C5 05 5A", "A", "", ""},
        {"a primitive top element", "C0 03 41 42 43", "ABC", "", ""},
        {"a malformed top element", "E1 80 C0 01 41", "", "", ""},
        {"a length of 0x85", "E1 03 C0 85 41", "", "", ""},
        {"a four-byte tag", "E1 07 DF 81 82 01 01 58 00", "", "", ""},
    };
    for (const TlvRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The result flag is not asked for: a broken element merely ends the walk, and the fields
        // show what was taken before it.
        DeviceInformation info = Query(std::string("tlv = hex:") + row.tlv);
        EXPECT_STREQ(info.szSN, row.sn);
        EXPECT_STREQ(info.szC2, row.c2);
        EXPECT_STREQ(info.szCFCAId, row.cfca);
    }
}

TEST_F(Transport, ShortAndFailedResponses) {
    bool ok = true;
    // Ten bytes cover the first 8 of the head but leave 2 of the 4 for szHead4Hex, which then
    // stays empty instead of holding a part.
    DeviceInformation info = Query("info = hex:0102030405060708090A", &ok);  // 10 bytes
    EXPECT_TRUE(ok);
    EXPECT_STREQ(info.szHead8Hex, "0102030405060708");
    EXPECT_STREQ(info.szHead4Hex, "");
    info = Query("info = hex:0102", &ok);
    EXPECT_STREQ(info.szHead8Hex, "");

    info = Query("file = hex:414243", &ok);  // shorter than the 53 bytes of the record
    EXPECT_TRUE(ok);
    EXPECT_STREQ(info.szFileText, "");
    EXPECT_EQ(info.bFileTail[0], 0);

    // Reference for a cleared record. As Query fills the record with 0x55 first, equality over its
    // whole size shows that a failed query wipes it.
    DeviceInformation empty;
    std::memset(&empty, 0, sizeof empty);
    info = Query("info = \nsn = X", &ok);  // the status word alone
    EXPECT_FALSE(ok);
    EXPECT_EQ(std::memcmp(&info, &empty, sizeof info), 0);
    info = Query("select_sw = 0x6A82\nsn = X", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(std::memcmp(&info, &empty, sizeof info), 0);
    EXPECT_EQ(g_trace.back(), "QueryDeviceInformation,selectFile failed!\n");
    // The file is read after the information response, so a failure there makes the query fail but
    // keeps the serial number already stored.
    info = Query("file = none\nsn = KEPT", &ok);
    EXPECT_FALSE(ok);
    EXPECT_STREQ(info.szSN, "KEPT");
    // An information response longer than the command's capacity (134) cannot be held.
    std::string padded = "tlv = hex:E1 81 7F C0 01 41";
    // The length 0x7F is 127: three bytes of C0 01 41 and these 124 zeros. With its 3-byte header
    // the element has 130 bytes and with the status word 132, so the bytes in front of the element
    // take the response over 134.
    for (int i = 0; i < 124; ++i)
        padded += " 00";
    info = Query(padded, &ok);
    EXPECT_FALSE(ok);
    EXPECT_STREQ(info.szSN, "");
}

TEST(TokenText, BytesToHex) {
    const BYTE bytes[] = {0x01, 0xAB};
    char out[8];
    // No zero is left in the buffer, so the string comparison below depends on the terminator
    // bytesToHex writes.
    std::memset(out, 'x', sizeof out);
    // The size needed is two digits a byte and a terminator: 2 * 2 + 1 = 5, so 4 is refused below.
    // No bytes still need 1, and 0 is refused.
    EXPECT_TRUE(bytesToHex(out, 5, bytes, 2));
    EXPECT_STREQ(out, "01AB");
    EXPECT_FALSE(bytesToHex(out, 4, bytes, 2));
    EXPECT_TRUE(bytesToHex(out, 1, bytes, 0));
    EXPECT_FALSE(bytesToHex(out, 0, bytes, 0));
}

// C2 decides what counts as a token. [first] has 01 there and is skipped; the 0001 of [second]
// begins with a zero byte, reads as empty and does not exclude it. [unselected] is counted
// although its SELECT fails, so numbers 1, 2 and 3 are [second], [unselected] and [fourth].
const char kWalk[] = R"(
[first]
sn = SN-FIRST
c2 = hex:01
[second]
sn = SN-SECOND
cfca = CFCA-SECOND
c2 = hex:0001
[unselected]
sn = SN-UNSELECTED
select_sw = 0x6A82
[fourth]
sn = SN-FOURTH
cfca = CFCA-FOURTH
[fifth]
sn = SN-FIFTH
)";

TEST_F(Transport, TokenWalk) {
    SimPlatform sim(kWalk);
    CTokenQuery* query = CTokenQuery::Instance();
    EXPECT_EQ(query->saGetTokenCount(), 3);  // the fifth is past the capacity, the first has C2
    // The count opens devices to query them and must have closed them again by now.
    EXPECT_EQ(sim.openDevices(), 0u);
    struct Row {
        // The type of the getters' parameter: 65537 is 0x10001, which becomes 1 as a short and so
        // finds the first token.
        short n;
        const char* sn;
        const char* cfca;
    } rows[] = {{1, "SN-SECOND", "CFCA-SECOND"},
                {2, "", ""},
                {3, "SN-FOURTH", "CFCA-FOURTH"},
                {4, "", ""},
                {0, "", ""},
                {-1, "", ""},
                {static_cast<short>(65537), "SN-SECOND", "CFCA-SECOND"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.n);
        // Both getters return a heap string that the caller frees, an empty one included when the
        // number matches no token.
        char* sn = query->saGetTokenSN(row.n);
        char* cfca = query->saGetTokenCFCAId(row.n);
        EXPECT_STREQ(sn, row.sn);
        EXPECT_STREQ(cfca, row.cfca);
        std::free(sn);
        std::free(cfca);
    }
    // Number 1 stops at the second device: the third and fourth are not opened.
    for (size_t i = 0; i < 5; ++i)
        sim.Events(i);
    // The text was checked above; this call is made for the events it leaves on the devices.
    std::free(query->saGetTokenSN(1));
    EXPECT_FALSE(sim.Events(1).empty());
    EXPECT_TRUE(sim.Events(2).empty());
    EXPECT_TRUE(sim.Events(3).empty());
}

TEST_F(Transport, NoToken) {
    SimPlatform sim("");
    CTokenQuery* query = CTokenQuery::Instance();
    EXPECT_EQ(query->saGetTokenCount(), 0);
    char* sn = query->saGetTokenSN(1);
    EXPECT_STREQ(sn, "");
    std::free(sn);
    // A failed enumeration is reported as a count of 0, the same as having no device.
    sim.failClassDevs = true;
    EXPECT_EQ(query->saGetTokenCount(), 0);
}

}  // namespace

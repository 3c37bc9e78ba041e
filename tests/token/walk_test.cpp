// The whole path on Linux: CTokenQuery through SetupAPI, CreateFileA, DeviceIoControl and the
// named mutexes of our layer to the simulator program, whose log shows what the devices saw.
// Each case is a CTest entry of its own (they run in parallel), with device names of its own, made
// this process's own as well: the locks are named after the device, so cases or runs sharing a
// name would share them. Every exchange
// costs the transport's 50 ms pauses, so the cases keep their walks few.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_objects.h"
#include "sim_process.h"
#include "ukey/token_info.h"
#include "ukey/token_query.h"
#include "ukey/token_transport.h"

namespace {

std::string Take(char* text) {
    std::string copy = text != nullptr ? text : "(null)";
    std::free(text);
    return copy;
}

using tokensim::OwnName;

// A configuration section for the device NAME of this process.
std::string Section(const char* name) {
    return "[" + OwnName(name) + "]\n";
}

std::vector<std::string> Sends(const std::vector<std::string>& log) {
    std::vector<std::string> sends;
    for (const std::string& line : log) {
        if (line.rfind("send ", 0) == 0)
            sends.push_back(line);
    }
    return sends;
}

std::string Field(const std::string& line, int index) {
    std::istringstream in(line);
    std::string word;
    for (int i = 0; i <= index && (in >> word); ++i) {
    }
    return word;
}

TEST(TokenWalk, CountsSerialNumbersAndFrames) {
    std::string longFile = "hex:";
    for (int i = 0; i < 258; ++i)
        longFile += "41";
    tokensim::SimProcess sim(Section("w1") + "sn = SN-ONE\nc2 = hex:01\n" + Section("w2") +
                             "sn = SN-TWO\ncfca = CFCA-TWO\nfile = " + longFile + "\n" +
                             Section("w3") + "sn = SN-THREE\nselect_sw = 0x6A82\n" + Section("w4") +
                             "sn = SN-FOUR\ndma_alignment = 511\n" + Section("w5") +
                             "sn = SN-FIVE\n");
    ASSERT_TRUE(sim.ok());
    tokensim::TokenSimEnvironment env(sim.dir());
    CTokenQuery* query = CTokenQuery::Instance();
    EXPECT_EQ(query->saGetTokenCount(), 3);
    EXPECT_TRUE(sim.Log(OwnName("w5")).empty());  // the fifth is past the capacity of 4
    EXPECT_EQ(Take(query->saGetTokenSN(3)), "SN-FOUR");
    EXPECT_EQ(Take(query->saGetTokenCFCAId(1)), "CFCA-TWO");
    EXPECT_EQ(Take(query->saGetTokenSN(2)), "");  // counted, with a failed SELECT

    // READ BINARY of d2: 260 response bytes at capacity 320 in frames of 125, 125 and 10.
    std::vector<std::string> requested;
    const std::vector<std::string> log = sim.Log(OwnName("w2"));
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].find(" 00B08C0000") != std::string::npos) {
            for (size_t j = i + 1; j < log.size() && log[j].rfind("recv", 0) == 0; ++j)
                requested.push_back(Field(log[j], 2));
            break;
        }
    }
    EXPECT_EQ(requested, (std::vector<std::string>{"128", "128", "73"}));
}

// Two processes query one device at once, each several times: the device never sees one's
// frames inside the other's exchange, and each query's three commands come together.
TEST(TokenWalk, TwoProcessesDoNotInterleave) {
    tokensim::SimProcess sim(Section("shared") + "sn = SN-SHARED\nbusy = 1\n");
    ASSERT_TRUE(sim.ok());
    tokensim::TokenSimEnvironment env(sim.dir());
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < 3; ++i)
                ok = Take(CTokenQuery::Instance()->saGetTokenSN(1)) == "SN-SHARED" && ok;
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<std::string> log = sim.Log(OwnName("shared"));
    for (const std::string& line : log)
        EXPECT_EQ(line.rfind("interleaved", 0), std::string::npos) << line;
    const std::vector<std::string> sends = Sends(log);
    ASSERT_EQ(sends.size(), 18u);
    std::map<std::string, int> queries;
    for (size_t i = 0; i < sends.size(); i += 3) {
        const std::string pid = Field(sends[i], 1);
        EXPECT_EQ(Field(sends[i], 2), "00A4000C024F0000");
        EXPECT_EQ(sends[i + 1], "send " + pid + " 8072000000");
        EXPECT_EQ(sends[i + 2], "send " + pid + " 00B08C0000");
        ++queries[pid];
    }
    EXPECT_EQ(queries.size(), 2u);
}

// A process killed while it holds the device's query lock: the next caller finds it abandoned,
// hands it on (its query fails, the device still counts), and the caller after that goes on.
TEST(TokenWalk, KilledLockHolder) {
    tokensim::SimProcess sim(Section("killed") + "sn = SN-AFTER\n");
    ASSERT_TRUE(sim.ok());
    tokensim::TokenSimEnvironment env(sim.dir());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        char* paths[4] = {};
        DWORD count = 4;
        USBDevice device;
        if (enumUSBDevices(paths, &count) == 0 && count == 1 &&
            openUSBDevice(paths[0], &device) == 0 &&
            WaitForSingleObject(device.hQueryMutex, 5000) == WAIT_OBJECT_0)
            (void)!write(ready[1], "h", 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    CTokenQuery* query = CTokenQuery::Instance();
    EXPECT_EQ(Take(query->saGetTokenSN(1)), "");
    EXPECT_EQ(Take(query->saGetTokenSN(1)), "SN-AFTER");
    EXPECT_EQ(query->saGetTokenCount(), 1);

    // The killed holder's handles keep the device's two locks alive; their names are this
    // process's own, so nobody else uses them.
    char* paths[4] = {};
    DWORD count = 4;
    ASSERT_EQ(enumUSBDevices(paths, &count), 0);
    ASSERT_EQ(count, 1u);
    for (const char* prefix : {"SAMT", "SAMF"}) {
        char name[kTokenLockNameSize];
        formLockName(prefix, paths[0], name);
        EXPECT_EQ(shm_unlink(quill::posix::NamedMutexObjectName(name).c_str()), 0) << name;
    }
    freeDevicePaths(paths, count);
}

TEST(TokenWalk, PageScript) {
    tokensim::SimProcess sim(Section("page") + "sn = SN-PAGE\ncfca = CFCA-PAGE\n");
    ASSERT_TRUE(sim.ok());
    tokensim::TokenSimEnvironment env(sim.dir());
    const std::string command = std::string(QUILL_BINARY_DIR) + "/bin/quillhost " +
                                QUILL_SOURCE_DIR + "/tests/token/pages/token_methods.js 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr)
        text += buffer;
    EXPECT_EQ(pclose(out), 0) << text;
    EXPECT_EQ(text, "token methods: ok\n");
}

}  // namespace

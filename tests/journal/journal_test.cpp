// The journal (host/journal): records that survive any field text, a file that stays within its
// bound keeping the newest records, and writers that run at once or die in a write losing nothing
// of anyone else's. The journal lives in a temporary folder of each test.
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quill::journal::Journal;
using quill::journal::Record;

// Each test works in a fresh folder of its own. The tests reach the journal both through its calls
// and through the file beneath it, home_/journal, so a check can set what Read reports against the
// bytes that are really there.
class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/quill-journal-XXXXXX";
        // The name must be a writable array, since mkdtemp puts the letters it chose in place of
        // the X's.
        ASSERT_NE(mkdtemp(name), nullptr);
        home_ = name;
    }
    void TearDown() override { std::system(("rm -rf '" + home_ + "'").c_str()); }

    // The number goes into detail as "n=<n>", which the order checks compare or parse back. The
    // time is not set here; a test that needs a fixed one sets it itself.
    static Record Make(const std::string& method, int n) {
        Record r;
        r.origin = "https://bank.example";
        r.method = method;
        r.outcome = quill::journal::kOutcomeDone;
        r.serial = "0a1b";
        r.subject = "Alice";
        r.sha256 = std::string(64, 'a');
        r.detail = "n=" + std::to_string(n);
        return r;
    }
    // Reads through a new Journal object, not the one that wrote. A failed read is reported by
    // EXPECT because the ASSERT macros need a void function, so the test goes on with whatever was
    // read.
    std::vector<Record> ReadAll(size_t limit = quill::journal::kDefaultLimit) {
        std::vector<Record> records;
        std::string error;
        EXPECT_TRUE(Journal(home_, limit).Read(&records, &error)) << error;
        return records;
    }
    // The raw bytes, for checks that Read cannot serve because it skips what is no record. A file
    // that cannot be opened gives an empty text.
    std::string FileText() {
        std::ifstream in(home_ + "/journal", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string home_;
};

TEST_F(JournalTest, FieldsOfAnyTextComeBackAsWritten) {
    struct Case {
        const char* what;
        std::string text;
        std::string back;
    };
    // 513 bytes in all. A cut at 511 or 512 would fall inside the letter and leave broken UTF-8,
    // so the text expected back ends at 510.
    const std::string longUtf8 = std::string(510, 'x') + "\xe5\xbc\xa0";  // a 3-byte letter at 510
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"tab and line feeds", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"percent signs", "100% %41 %", "100% %41 %"},
        {"control characters", std::string("\x1b[31m\x7f\x01", 7),
         std::string("\x1b[31m\x7f\x01", 7)},
        {"UTF-8", "\xe5\xbc\xa0\xe4\xbc\x9f", "\xe5\xbc\xa0\xe4\xbc\x9f"},
        {"over the limit, cut before a letter", longUtf8, std::string(510, 'x')},
    };
    for (const Case& c : cases) {
        Record r = Make("SignData", 0);
        r.time = "2026-12-31T23:59:59.123Z";
        r.subject = c.text;
        r.detail = c.text;
        std::string line = quill::journal::FormatLine(r);
        // The first line feed must be the last byte, and seven tabs part eight fields. A raw tab
        // or line feed let through from a field would fail one of these two checks.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.what;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 7) << c.what;
        Record back;
        // ParseLine takes the line without its line feed, so the last byte is taken off.
        ASSERT_TRUE(quill::journal::ParseLine(line.substr(0, line.size() - 1), &back)) << c.what;
        EXPECT_EQ(back.subject, c.back) << c.what;
        EXPECT_EQ(back.detail, c.back) << c.what;
        EXPECT_EQ(back.time, r.time) << c.what;
    }
}

TEST_F(JournalTest, LinesThatAreNoRecordAreRejected) {
    // Apart from the empty line, each text breaks a single rule, so a reader that stopped checking
    // that rule fails on its own line.
    const char* lines[] = {
        "",
        "2026-12-31T23:59:59.123Z\ta\tb\tc\td\te\tf",        // seven fields
        "2026-12-31T23:59:59.123Z\ta\tb\tc\td\te\tf\tg\th",  // nine
        "2026-12-31 23:59:59.123Z\ta\tb\tc\td\te\tf\tg",     // not the time's form
        "2026-12-31T23:59:59.123Z\ta%4\tb\tc\td\te\tf\tg",   // an escape cut short
        "2026-12-31T23:59:59.123Z\ta%zz\tb\tc\td\te\tf\tg",  // not hex
    };
    for (const char* line : lines) {
        Record r;
        EXPECT_FALSE(quill::journal::ParseLine(line, &r)) << line;
    }
}

TEST_F(JournalTest, AppendReadAndClear) {
    std::string error;
    Journal journal(home_);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(journal.Append(Make("SignData", i), &error)) << error;
    std::vector<Record> records = ReadAll();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].detail, "n=0");
    EXPECT_EQ(records[2].detail, "n=2");
    // Times are compared as text, which is time order for this fixed-width form with the year
    // first. Equal is allowed, as appends can fall within one millisecond.
    EXPECT_LE(records[0].time, records[2].time);
    struct stat st;
    ASSERT_EQ(stat((home_ + "/journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(journal.Clear(&error)) << error;
    EXPECT_TRUE(ReadAll().empty());
    // A cleared journal must still take records, and the count of one shows that the old three do
    // not come back.
    ASSERT_TRUE(journal.Append(Make("PKCS7Data", 9), &error)) << error;
    EXPECT_EQ(ReadAll().size(), 1u);
}

TEST_F(JournalTest, StaysWithinItsLimitKeepingTheNewest) {
    // A record takes over 100 bytes, 64 of them the digest, so 300 records need more than 30000
    // and most must be dropped along the way.
    const size_t limit = 4096;
    std::string error;
    Journal journal(home_, limit);
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(journal.Append(Make("SignData", i), &error)) << error;
    EXPECT_LE(FileText().size(), limit);
    std::vector<Record> records = ReadAll(limit);
    // Without a lower bound, a journal that threw away nearly everything at each trim would pass
    // too.
    ASSERT_GT(records.size(), 5u);
    // If 20 records are kept, the loop below expects n=281 at index 1 and n=299 at index 19.
    EXPECT_EQ(records.back().detail, "n=299");
    // The records kept are the newest, in order, without a gap.
    for (size_t i = 1; i < records.size(); ++i)
        EXPECT_EQ(records[i].detail, "n=" + std::to_string(300 - records.size() + i));
}

// Writers in processes of their own, with room for all their records and with a limit that makes
// them drop the oldest while the others write: every record kept is whole, and each writer's
// records come in its own order without a gap after its first kept one.
TEST_F(JournalTest, WritersAtOnceLoseNothing) {
    // 900 records in all. At over 100 bytes each they far exceed the 8192 limit, so in that round
    // the writers trim the file under one another; the default limit must hold them all.
    const int writers = 6, each = 150;
    for (size_t limit : {quill::journal::kDefaultLimit, size_t{8192}}) {
        std::system(("rm -f '" + home_ + "/journal'").c_str());
        std::vector<pid_t> children;
        for (int w = 0; w < writers; ++w) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Built after the fork, so each writer has a Journal object of its own, as
                // separate programs would.
                Journal journal(home_, limit);
                std::string error;
                for (int i = 0; i < each; ++i) {
                    if (!journal.Append(Make("w" + std::to_string(w), i), &error))
                        _exit(1);
                }
                // A child must leave by _exit: returning would run the rest of the test and
                // TearDown, which deletes the folder the others are writing to.
                _exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::vector<Record> records = ReadAll(limit);
        std::string text = FileText();
        // Read skips broken lines, so a torn or merged line shows up only as a difference between
        // the line feeds in the file and the records read.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(records.size()))
            << "limit " << limit << ": a line that is no whole record";
        if (limit == quill::journal::kDefaultLimit) {
            EXPECT_EQ(records.size(), static_cast<size_t>(writers * each));
        } else {
            EXPECT_LE(text.size(), limit);
            EXPECT_GT(records.size(), 10u);
        }
        // Holds the last number read from each writer, -1 before its first. A writer may start at
        // 40 once its older records are dropped, but 41 must follow.
        std::vector<int> next(writers, -1);
        for (const Record& r : records) {
            // Undoes Make: "w3" gives writer 3 and "n=41" gives 41.
            int w = std::stoi(r.method.substr(1));
            int n = std::stoi(r.detail.substr(2));
            EXPECT_TRUE(next[w] < 0 || n == next[w] + 1) << "limit " << limit << ": writer " << w;
            next[w] = n;
        }
        // What is kept is the file's newest part: a writer with a record in it has its last one.
        for (int w = 0; w < writers; ++w) {
            // A writer that finished early may have had all its records pushed out; it stays at -1
            // and is not checked.
            if (next[w] >= 0) {
                EXPECT_EQ(next[w], each - 1) << "limit " << limit << ": writer " << w << "'s last";
            }
        }
    }
}

TEST_F(JournalTest, ALineCutShortByAKillIsSkippedAndTheNextRecordIsWhole) {
    std::string error;
    Journal journal(home_);
    ASSERT_TRUE(journal.Append(Make("SignData", 1), &error)) << error;
    // What a writer killed in its write leaves: the start of a line.
    std::string half = quill::journal::FormatLine(Make("SignFile", 2));
    // The only line feed is at the end, so the half has none. A plain append would join the next
    // record to it and lose both.
    half.resize(half.size() / 2);
    // The temporary stream closes at the end of this statement, so the half line is in the file
    // before the next Append.
    std::ofstream(home_ + "/journal", std::ios::binary | std::ios::app) << half;
    ASSERT_TRUE(journal.Append(Make("PKCS7Data", 3), &error)) << error;
    std::vector<Record> records = ReadAll();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].method, "SignData");
    EXPECT_EQ(records[1].method, "PKCS7Data");
}

TEST_F(JournalTest, PlantedFilesAndOpenFoldersAreRefused) {
    struct Case {
        const char* what;
        std::string setup;
    };
    // The shell running the setup expands $$, giving a link target that normally does not exist. A
    // writer that followed the link would create a file outside the folder.
    const std::vector<Case> cases = {
        {"the journal a symbolic link", "ln -s /tmp/elsewhere-$$ '" + home_ + "/journal'"},
        {"the journal a hard link",
         "touch '" + home_ + "/other' && ln '" + home_ + "/other' '" + home_ + "/journal'"},
        {"the lock a symbolic link", "ln -s /tmp/elsewhere-$$ '" + home_ + "/journal.lock'"},
        {"the folder writable by others", "chmod 0777 '" + home_ + "'"},
    };
    for (const Case& c : cases) {
        // Every case starts from an empty folder only its owner can enter, so a refusal can come
        // only from what the setup planted.
        std::system(("rm -rf '" + home_ + "' && mkdir -m 0700 '" + home_ + "'").c_str());
        ASSERT_EQ(std::system(c.setup.c_str()), 0) << c.what;
        std::string error;
        EXPECT_FALSE(Journal(home_).Append(Make("SignData", 0), &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

}  // namespace

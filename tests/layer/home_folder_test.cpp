// The user database's folder is checked as OpenSSH checks ~/.ssh before anything is opened:
// refused when another user owns it or may write to it or above it, or when a file of the
// database is planted; symbolic links are resolved first, so a linked home works.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "home_folder.h"
#include "pkcs11_modules.h"
#include "user_db.h"
#include "windows.h"

namespace {

using quill::posix::CheckDataFile;
using quill::posix::ConfigFile;
using quill::posix::PrepareDataFolder;
using quill::posix::ReadConfigFile;

// Gives each test a new private folder under /tmp and removes it afterwards, so the modes, owners
// and links that a test sets up cannot affect another test.
class HomeFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/quillmark-home-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    std::string Make(const std::string& name, mode_t mode) {
        std::string path = root_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        // mkdir applies the umask, so the exact mode needs a chmod: with a umask of 022, asking
        // mkdir for 0777 would give 0755 and the folder would not be open to others.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string root_;
};

TEST_F(HomeFolder, RefusesWhatAnotherUserCouldTouch) {
    const std::string open = Make("open", 0777);
    const std::string group = Make("group", 0770);
    const std::string readable = Make("readable", 0755);
    const std::string sharedParent = Make("shared", 0777);
    const std::string sticky = Make("sticky", 01777);
    const bool root = geteuid() == 0;
    if (root) {
        EXPECT_EQ(chown(sticky.c_str(), 0, 0), 0);
    }
    const std::string theirs = Make("theirs", 0700);
    // Changing the owner can fail even for root, for example in a restricted container, so the
    // expectation below follows what really happened. Without the change the folder is still the
    // caller's own and is accepted.
    const bool chowned = root && chown(theirs.c_str(), 12345, 12345) == 0;

    const struct {
        std::string folder;
        const char* problem;  // part of the refusal, or nullptr: accepted
        // Not always the folder asked for: "shared/home" is refused because of its parent, and the
        // message must name "shared", the folder the user has to repair.
        std::string named;    // the folder the refusal names
    } cases[] = {
        {root_ + "/new/deeper", nullptr, ""},
        {readable, nullptr, ""},
        {open, "can be written by other users", open},
        {group, "can be written by other users", group},
        {sharedParent + "/home", "can be written by other users", sharedParent},
        {sticky + "/home", root ? nullptr : "belongs to another user", sticky},
        {theirs, chowned ? "belongs to another user" : nullptr, theirs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        std::string resolved, problem;
        bool ok = PrepareDataFolder(c.folder, &resolved, &problem);
        if (c.problem == nullptr) {
            EXPECT_TRUE(ok) << problem;
            // No part of these paths is a symbolic link, so resolving must leave them as they were
            // given.
            EXPECT_EQ(resolved, c.folder);
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_NE(problem.find("'" + c.named + "'"), std::string::npos) << problem;
        // The chmod advice is expected only for write permission, since it would not cure a wrong
        // owner.
        if (std::string(c.problem) == "can be written by other users") {
            EXPECT_NE(problem.find("chmod go-w '" + c.named + "'"), std::string::npos) << problem;
        }
    }
    struct stat st;
    // Relies on the first row of the loop, which had PrepareDataFolder make both missing levels.
    ASSERT_EQ(stat((root_ + "/new/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "folders made for the database are the user's alone";
}

TEST_F(HomeFolder, ResolvesSymbolicLinksAnywhereInThePath) {
    const std::string real = Make("real", 0700);
    ASSERT_EQ(mkdir((real + "/data").c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), (root_ + "/link").c_str()), 0);
    ASSERT_EQ(symlink((real + "/data").c_str(), (root_ + "/data-link").c_str()), 0);
    // One path has the link in the middle and the other at its end; both must come out as the same
    // real folder.
    for (const std::string& through : {root_ + "/link/data", root_ + "/data-link"}) {
        std::string resolved, problem;
        EXPECT_TRUE(PrepareDataFolder(through, &resolved, &problem)) << problem;
        EXPECT_EQ(resolved, real + "/data");
    }
}

// Database files are judged by their own directory entry: a second name for the same file, or a
// link in its place, is refused even where the content is harmless.
TEST_F(HomeFolder, RefusesPlantedDatabaseFiles) {
    const std::string home = Make("home", 0700);
    std::ofstream(home + "/planted") << "x";
    // After this the file has two names, which is how a hard link shows; neither name is marked as
    // the original.
    ASSERT_EQ(link((home + "/planted").c_str(), (home + "/user.db-wal").c_str()), 0);
    // The target is a regular file, so this is refused only if the check looks at the link and
    // does not follow it.
    ASSERT_EQ(symlink((home + "/planted").c_str(), (home + "/user.db-shm").c_str()), 0);
    // Opening the stream creates the file, empty and with a single name, which is the case that
    // passes.
    std::ofstream(home + "/user.db") << "";
    std::string problem;
    EXPECT_TRUE(CheckDataFile(home + "/user.db", &problem)) << problem;
    // SQLite makes its side files when it needs them, so a missing one has to be accepted.
    EXPECT_TRUE(CheckDataFile(home + "/user.db-journal", &problem)) << "a missing file passes";
    EXPECT_FALSE(CheckDataFile(home + "/user.db-wal", &problem));
    EXPECT_NE(problem.find("hard link"), std::string::npos) << problem;
    EXPECT_FALSE(CheckDataFile(home + "/user.db-shm", &problem));
    EXPECT_NE(problem.find("not a regular file"), std::string::npos) << problem;
}

// Runs body() in a child with QUILLMARK_HOME set (the layer reads its files once per process);
// its exit status, or -1 when it did not exit. *err receives what it wrote on standard error.
template <class Body>
int InChild(const std::string& home, std::string* err, Body body) {
    // Kept beside the home and not in it, so the log adds nothing to the folder under test.
    const std::string log = home + ".err";
    // The child inherits all that the parent has already loaded, so a test must leave the calls
    // that read the home to the body.
    pid_t child = fork();
    if (child == 0) {
        setenv("QUILLMARK_HOME", home.c_str(), 1);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 3 stands for a failed set-up, so a body should not return it for a result of its
        // own.
        if (fd < 0 || dup2(fd, 2) < 0)
            _exit(3);
        // _exit leaves without the exit handlers and buffered output copied from the parent, and
        // keeps the child from going on with the remaining tests.
        _exit(body());
    }
    int status = 0;
    // The log is read only once the child has ended, so it is complete.
    waitpid(child, &status, 0);
    std::ifstream in(log);
    err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs UserDb() in a child; true when it opened with secure_delete on.
bool OpensIn(const std::string& home, std::string* err) {
    // The statuses tell the failures apart when debugging: 1 is access denied, 2 another failure
    // to open, 4 a database without the setting. The caller gets true for 0 alone.
    return InChild(home, err, [] {
               sqlite3* db = quill::posix::UserDb();
               if (db == nullptr)
                   return GetLastError() == ERROR_ACCESS_DENIED ? 1 : 2;
               sqlite3_stmt* stmt = nullptr;
               bool secure = sqlite3_prepare_v2(db, "PRAGMA secure_delete", -1, &stmt, nullptr) ==
                                 SQLITE_OK &&
                             sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 1;
               sqlite3_finalize(stmt);
               return secure ? 0 : 4;
           }) == 0;
}

TEST_F(HomeFolder, TheDatabaseOpensOnlyInAFolderThatPasses) {
    std::string err;
    const std::string open = Make("open", 0777);
    EXPECT_FALSE(OpensIn(open, &err));
    // The whole output is compared, so an additional line on standard error fails the test as
    // well. The database folder and the folder at fault are the same here, hence the one path
    // three times.
    EXPECT_EQ(err, "quillmark: the folder '" + open +
                       "' can be written by other users, who could read or replace the keys in '" +
                       open + "'; run: chmod go-w '" + open + "'\n");
    struct stat st;
    EXPECT_NE(stat((open + "/user.db").c_str(), &st), 0) << "nothing was made in it";

    // Through a symbolic link the database is made at the link's target, and secure_delete is on.
    const std::string real = Make("real", 0700);
    ASSERT_EQ(symlink(real.c_str(), (root_ + "/link").c_str()), 0);
    EXPECT_TRUE(OpensIn(root_ + "/link", &err)) << err;
    EXPECT_EQ(stat((real + "/user.db").c_str(), &st), 0);
    // InChild replaces the string on each run, so the refusal from the first part is gone and this
    // shows a silent success.
    EXPECT_EQ(err, "");
}

// The home's configuration files (the bridge's allow-list, the vendor providers) pass the checks
// of the database's files before a word of them is read.
TEST_F(HomeFolder, ConfigurationFilesOthersCouldChangeAreNotRead) {
    const std::string home = Make("home", 0700);
    const std::string shared = Make("shared", 0770);
    const std::string target = home + "/target";
    std::ofstream(target) << "https://bank.example\n";
    // The target would pass the checks by itself, so the row that links to it is refused for being
    // a link and not for its mode.
    chmod(target.c_str(), 0600);
    const bool root = geteuid() == 0;
    // Each row makes one file, reads it and expects one of three outcomes, chosen by the problem:
    // null for read, an empty string for missing, any other text for refused with that text in the
    // message.
    const struct {
        const char* name;
        std::string folder;
        mode_t mode;          // of the file made there; 0: none is made
        const char* problem;  // part of the refusal; nullptr: read; "": missing
        int kind = 0;         // 1: a symbolic link to `target`, 2: a FIFO, 3: another owner's
    } cases[] = {
        {"own 0600", home, 0600, nullptr},
        {"own 0644", home, 0644, nullptr},
        {"missing", home, 0, ""},
        {"in a missing folder", home + "/none", 0, ""},
        {"group-writable", home, 0620, "can be written by other users"},
        {"world-writable", home, 0602, "can be written by other users"},
        {"in a folder others may write", shared, 0600, "can be written by other users"},
        {"a link", home, 0600, "symbolic link", 1},
        {"a FIFO", home, 0600, "not a regular file", 2},
        {"another user's", home, 0600, root ? "belongs to another user" : nullptr, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name becomes the file's name, so rows that share a folder do not meet each
        // other's files.
        const std::string path = c.folder + "/" + std::string(c.name) + ".conf";
        if (c.kind == 1) {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        } else if (c.kind == 2) {
            // Opening a FIFO in the ordinary way waits for a writer, and there is none here, so a
            // reader that did that would hang the test.
            ASSERT_EQ(mkfifo(path.c_str(), c.mode), 0);
        } else if (c.mode != 0) {
            std::ofstream(path) << "https://bank.example\n";
            // Sets the exact bits whatever the umask; 0620 would otherwise lose its group write
            // bit under 022.
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            // Only root can give a file away. For other users the file stays their own, and the
            // row expects it to be read.
            if (c.kind == 3 && root) {
                ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
            }
        }
        // The old content shows that the call clears the text itself when the file is missing or
        // refused.
        std::string text = "stale", problem;
        const ConfigFile read = ReadConfigFile(path, 1024, &text, &problem);
        if (c.problem == nullptr) {
            EXPECT_EQ(read, ConfigFile::kRead) << problem;
            EXPECT_EQ(text, "https://bank.example\n");
        } else if (*c.problem == '\0') {
            EXPECT_EQ(read, ConfigFile::kMissing) << problem;
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(read, ConfigFile::kRefused);
            EXPECT_EQ(text, "") << "nothing of it is given";
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            EXPECT_NE(problem.find(path), std::string::npos) << "names the file: " << problem;
        }
    }
    // 2000 bytes against a limit of 1024: the file is refused as a whole and not cut to the limit.
    std::ofstream(home + "/large.conf") << std::string(2000, '#');
    std::string text, problem;
    EXPECT_EQ(ReadConfigFile(home + "/large.conf", 1024, &text, &problem), ConfigFile::kRefused);
    EXPECT_NE(problem.find("too large"), std::string::npos) << problem;
}

// The vendor providers of a ukey-providers.conf that others may write are not taken (in a child:
// the configuration is read once per process).
TEST_F(HomeFolder, VendorProvidersOfAFileOthersMayWriteAreNotTaken) {
    const std::string home = Make("home", 0700);
    std::ofstream(home + "/ukey-providers.conf") << "Vendor A = softhsm2\n";
    // The same file is tried with both modes, each in a new child, so the group's write bit is the
    // only difference between accepted and refused.
    for (const mode_t mode : {mode_t{0600}, mode_t{0660}}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod((home + "/ukey-providers.conf").c_str(), mode), 0);
        std::string err;
        const int status = InChild(home, &err, [] {
            bool named = false;
            // Looks for the one configured name, so other providers in the list do not matter.
            for (const auto& provider : quill::posix::VendorProviders())
                named = named || provider.name == "Vendor A";
            return named ? 0 : 1;
        });
        // A child that failed in set-up gives 3 and one killed by a signal gives -1; neither
        // matches an expected status, so they cannot pass for a refusal.
        EXPECT_EQ(status, mode == 0600 ? 0 : 1) << err;
        if (mode != 0600) {
            // Starts at the file's name, so the random part of the folder's path need not be
            // spelled out.
            EXPECT_NE(err.find("ukey-providers.conf' can be written by other users"),
                      std::string::npos)
                << err;
        }
    }
}

}  // namespace

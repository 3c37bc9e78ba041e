// The user database while it is open: a file put in its place (a backup restored with mv, a sync
// tool's rename) is the one used from then on; what was open is neither read nor written again.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "quill_posix_changes.h"
#include "user_db.h"
#include "windows.h"
#include "wincrypt.h"

namespace {

bool Acquire(const wchar_t* name, DWORD flags) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, name, MS_ENHANCED_PROV_W, PROV_RSA_FULL, flags))
        return false;
    if ((flags & CRYPT_DELETEKEYSET) == 0)
        CryptReleaseContext(prov, 0);
    return true;
}

bool Exec(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The container names in the file now under the path, as a new reader sees them.
std::set<std::string> NamesInTheFile(const std::string& file) {
    std::set<std::string> names;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name FROM key_containers", -1, &stmt, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                names.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return names;
}

// A home of its own for each test, the database in it open with one container, "quill-before".
class UserDb : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/quillmark-userdb-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home = dir;
        file = home + "/user.db";
        other = home + "/restored.db";
        setenv("QUILLMARK_HOME", dir, 1);
        ASSERT_TRUE(Acquire(L"quill-before", CRYPT_NEWKEYSET));
    }
    void TearDown() override { std::system(("rm -rf '" + home + "'").c_str()); }

    std::string home, file, other;
};

TEST_F(UserDb, AFileRenamedOverTheOpenDatabaseIsTheOneUsed) {
    // Another file of the same layout, holding another container, renamed over the open one.
    ASSERT_TRUE(Exec(file, "VACUUM INTO '" + other + "'"));
    ASSERT_TRUE(Exec(other,
                     "DELETE FROM key_containers; INSERT INTO key_containers (provider, machine, "
                     "name) VALUES ('Microsoft Enhanced Cryptographic Provider v1.0', 0, "
                     "'quill-restored')"));
    ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);

    EXPECT_TRUE(Acquire(L"quill-restored", 0)) << "the file under the path is read";
    EXPECT_FALSE(Acquire(L"quill-before", 0)) << "the replaced file's rows do not come back";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    ASSERT_TRUE(Acquire(L"quill-after", CRYPT_NEWKEYSET));
    EXPECT_EQ(NamesInTheFile(file), (std::set<std::string>{"quill-restored", "quill-after"}))
        << "what is written goes into the file under the path";

    // The same for a file that is removed and made again by someone else.
    ASSERT_TRUE(Exec(file, "VACUUM INTO '" + other + "'"));
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
    ASSERT_TRUE(Acquire(L"quill-later", CRYPT_NEWKEYSET));
    EXPECT_EQ(NamesInTheFile(file),
              (std::set<std::string>{"quill-restored", "quill-after", "quill-later"}));
}

// The file replaced while a change to it runs: the change is written nowhere, and says so.
TEST_F(UserDb, AChangeWhoseFileIsReplacedMeanwhileIsNotWritten) {
    SetLastError(0);
    EXPECT_FALSE(quill::posix::InTransaction([&](sqlite3*) {
        EXPECT_TRUE(Acquire(L"quill-during", CRYPT_NEWKEYSET));
        EXPECT_TRUE(Exec(file, "VACUUM INTO '" + other + "'"));
        EXPECT_EQ(rename(other.c_str(), file.c_str()), 0);
        return true;
    }));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
    EXPECT_FALSE(Acquire(L"quill-during", 0));
    EXPECT_TRUE(Acquire(L"quill-before", 0));
    EXPECT_EQ(NamesInTheFile(file), (std::set<std::string>{"quill-before"}));
}

// Changes begun together end together: all of them written, or none, and the process reads
// again what it had read of them.
TEST_F(UserDb, ChangesBegunTogetherAreWrittenTogetherOrNotAtAll) {
    ASSERT_TRUE(QuillBeginChanges());
    SetLastError(0);
    EXPECT_FALSE(QuillBeginChanges()) << "one at a time";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    ASSERT_TRUE(Acquire(L"quill-dropped", CRYPT_NEWKEYSET));
    EXPECT_TRUE(Acquire(L"quill-before", CRYPT_DELETEKEYSET));
    EXPECT_TRUE(Acquire(L"quill-dropped", 0)) << "seen inside";
    EXPECT_TRUE(QuillEndChanges(FALSE));
    EXPECT_FALSE(Acquire(L"quill-dropped", 0)) << "gone with the rollback";
    EXPECT_TRUE(Acquire(L"quill-before", 0)) << "and the deletion too";
    EXPECT_EQ(NamesInTheFile(file), (std::set<std::string>{"quill-before"}));

    ASSERT_TRUE(QuillBeginChanges());
    ASSERT_TRUE(Acquire(L"quill-first", CRYPT_NEWKEYSET));
    ASSERT_TRUE(Acquire(L"quill-second", CRYPT_NEWKEYSET));
    EXPECT_TRUE(QuillEndChanges(TRUE));
    EXPECT_EQ(NamesInTheFile(file),
              (std::set<std::string>{"quill-before", "quill-first", "quill-second"}));

    SetLastError(0);
    EXPECT_FALSE(QuillEndChanges(TRUE)) << "nothing begun";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

}  // namespace

// Private keys at rest under a Secret Service keyring: stored wrapped, used as before, and of no
// use from a copy of the database. Runs inside a private D-Bus session with a keyring daemon
// (the layer.keyring test); elsewhere it is skipped.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "user_db.h"
#include "windows.h"
#include "wincrypt.h"

// Makes a key in a new home folder, reads its stored row straight from the database file and signs
// through the API to show that the key still works. It then copies the database and starts this
// same binary again without the session bus address, where CopyHelper must fail to sign.
// Environment variables carry the settings to that process, and its exit status carries the result
// back.
extern char** environ;

namespace {

using Bytes = std::vector<BYTE>;

// A bus address alone is not enough, since an ordinary desktop session has one too.
bool InKeyringSession() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus != nullptr && *bus != '\0' && std::getenv("QUILL_KEYRING_SESSION") != nullptr;
}

// Takes the first row, which is the only one as long as the home folder is new and one key was
// made. A failure gives an empty result.
Bytes StoredKeyRow() {
    sqlite3* db = nullptr;
    Bytes row;
    if (sqlite3_open_v2(quill::posix::UserDbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT private_key FROM container_keys", -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            // SQLite owns these bytes and frees them with the statement, so they are copied before
            // the finalize.
            const BYTE* data = static_cast<const BYTE*>(sqlite3_column_blob(stmt, 0));
            row.assign(data, data + sqlite3_column_bytes(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return row;
}

bool SignsWith(const wchar_t* container) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0))
        return false;
    HCRYPTHASH hash = 0;
    BYTE data[] = "quill";
    DWORD size = 0;
    // The chain stops at the first call that fails; hash is still 0 if that was CryptCreateHash.
    bool ok = CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) &&
              CryptHashData(hash, data, sizeof data, 0) &&
              CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size) && size > 0;
    if (hash != 0)
        CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
    return ok;
}

// Run by the test below in a process of its own: the copied database, no keyring.
TEST(KeyWrap, CopyHelper) {
    if (std::getenv("QUILL_KEYWRAP_COPY") == nullptr)
        GTEST_SKIP() << "run by KeyWrap.StoredWrappedAndUsableOnlyWithTheKeyring";
    EXPECT_FALSE(SignsWith(L"quill-wrapped")) << "a copy of the database gives no key";
}

TEST(KeyWrap, StoredWrappedAndUsableOnlyWithTheKeyring) {
    if (!InKeyringSession())
        GTEST_SKIP() << "needs a private D-Bus session with a keyring (the layer.keyring test)";
    char dir[] = "/tmp/quillmark-keywrap-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string home = dir;
    // Set before the first provider call, so that the key goes to this folder and not to the
    // user's own database.
    setenv("QUILLMARK_HOME", dir, 1);

    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, L"quill-wrapped", MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                     CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);

    const Bytes row = StoredKeyRow();
    // An ASSERT, because the next line reads four bytes and must not run on a shorter row.
    ASSERT_GT(row.size(), 4u);
    EXPECT_EQ(std::string(row.begin(), row.begin() + 4), "QMW1") << "stored wrapped";
    EXPECT_TRUE(SignsWith(L"quill-wrapped")) << "and used as before";

    // The database copied elsewhere and opened without the keyring gives no key.
    const std::string copy = home + "-copy";
    // The quotes end before user.db*, so the shell expands the pattern and copies side files such
    // as user.db-wal along with the database.
    ASSERT_EQ(
        std::system(
            ("mkdir -m 700 '" + copy + "' && cp '" + home + "'/user.db* '" + copy + "'/").c_str()),
        0);
    // The child replaces itself by execve, so it starts with no open database or key from this
    // process.
    pid_t child = fork();
    if (child == 0) {
        setenv("QUILLMARK_HOME", copy.c_str(), 1);
        setenv("QUILL_KEYWRAP_COPY", "1", 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
            _exit(3);
        char filter[] = "--gtest_filter=KeyWrap.CopyHelper";
        char* args[] = {self, filter, nullptr};
        // Passes on the environment as changed above, and returns only when it fails.
        execve(self, args, environ);
        _exit(4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Status 0 means that CopyHelper passed, that is, signing from the copy failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper failed";
    std::system(("rm -rf '" + home + "' '" + copy + "'").c_str());
}

}  // namespace

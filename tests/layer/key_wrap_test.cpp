// Private keys at rest under a Secret Service keyring: stored wrapped, used as before, of no use
// from a copy of the database, found again however the home is spelled, and never stored in the
// clear unless the user chose that. Each step that stores or uses a key runs in a process of its
// own (the keyring is asked once per process), with the home and the bus it is given.
// The keyring tests run inside a private D-Bus session with a keyring daemon (layer.keyring, and
// layer.keyring_locked, which locks it); elsewhere they are skipped.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

constexpr const wchar_t kContainerW[] = L"quill-wrapped";

// A bus address alone is not enough, since an ordinary desktop session has one too.
bool InKeyringSession() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus != nullptr && *bus != '\0' && std::getenv("QUILL_KEYRING_SESSION") != nullptr;
}

// The key rows of the database in a home, read directly from the file.
std::vector<Bytes> StoredKeyRows(const std::string& home) {
    sqlite3* db = nullptr;
    std::vector<Bytes> rows;
    if (sqlite3_open_v2((home + "/user.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT private_key FROM container_keys", -1, &stmt, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const BYTE* data = static_cast<const BYTE*>(sqlite3_column_blob(stmt, 0));
                rows.emplace_back(data, data + sqlite3_column_bytes(stmt, 0));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

bool Wrapped(const Bytes& row) {
    return row.size() > 4 && std::memcmp(row.data(), "QMW1", 4) == 0;
}

bool MakeKey() {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, kContainerW, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0) &&
        !CryptAcquireContextW(&prov, kContainerW, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                              CRYPT_NEWKEYSET))
        return false;
    HCRYPTKEY key = 0;
    bool ok = CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &key) != FALSE;
    if (key != 0)
        CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return ok;
}

bool SignsWithTheKey() {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, kContainerW, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0))
        return false;
    HCRYPTHASH hash = 0;
    BYTE data[] = "quill";
    DWORD size = 0;
    bool ok = CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) &&
              CryptHashData(hash, data, sizeof data, 0) &&
              CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size) && size > 0;
    if (hash != 0)
        CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
    return ok;
}

// What a child process is asked to do (QUILL_KEYWRAP_DO): "make" a key pair, "sign" with it.
TEST(KeyWrap, Helper) {
    const char* action = std::getenv("QUILL_KEYWRAP_DO");
    if (action == nullptr)
        GTEST_SKIP() << "run in a process of its own by the tests below";
    if (std::strcmp(action, "make") == 0)
        EXPECT_TRUE(MakeKey()) << "error 0x" << std::hex << GetLastError();
    else
        EXPECT_TRUE(SignsWithTheKey()) << "error 0x" << std::hex << GetLastError();
}

struct Child {
    bool passed = false;
    std::string errors;  // its standard error
};

// Runs the helper with `action` in a process whose home is spelled `home`; with `bus` false it
// has no session bus, and `unwrapped` ("" for unset) is its QUILLMARK_UNWRAPPED_KEYS.
Child RunChild(const std::string& action, const std::string& home, bool bus = true,
               const std::string& unwrapped = "") {
    char log[] = "/tmp/quillmark-keywrap-log-XXXXXX";
    int fd = mkstemp(log);
    Child result;
    if (fd < 0)
        return result;
    pid_t child = fork();
    if (child == 0) {
        dup2(fd, 2);
        setenv("QUILLMARK_HOME", home.c_str(), 1);
        setenv("QUILL_KEYWRAP_DO", action.c_str(), 1);
        if (!bus)
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (unwrapped.empty())
            unsetenv("QUILLMARK_UNWRAPPED_KEYS");
        else
            setenv("QUILLMARK_UNWRAPPED_KEYS", unwrapped.c_str(), 1);
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
            _exit(3);
        char filter[] = "--gtest_filter=KeyWrap.Helper";
        char* args[] = {self, filter, nullptr};
        execve(self, args, environ);
        _exit(4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(fd);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    result.errors = text.str();
    unlink(log);
    result.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

class KeyWrapHome : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/quillmark-keywrap-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        char* real = realpath(dir, nullptr);
        ASSERT_NE(real, nullptr);
        root_ = real;
        free(real);
        home_ = root_ + "/home";
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    std::string root_, home_;
};

const SecretSchema kSchema = {
    "org.quillmark.KeyWrapping",
    SECRET_SCHEMA_NONE,
    {{"database", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

std::string LookUp(const std::string& database) {
    gchar* text = secret_password_lookup_sync(&kSchema, nullptr, nullptr, "database",
                                              database.c_str(), nullptr);
    std::string found = text != nullptr ? text : "";
    if (text != nullptr)
        secret_password_free(text);
    return found;
}

TEST_F(KeyWrapHome, StoredWrappedAndUsableOnlyWithTheKeyring) {
    if (!InKeyringSession())
        GTEST_SKIP() << "needs a private D-Bus session with a keyring (the layer.keyring test)";
    Child made = RunChild("make", home_);
    ASSERT_TRUE(made.passed) << made.errors;
    const std::vector<Bytes> rows = StoredKeyRows(home_);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(Wrapped(rows[0])) << "stored wrapped";
    EXPECT_TRUE(RunChild("sign", home_).passed) << "and used as before";

    // The database copied elsewhere and opened without the keyring gives no key.
    const std::string copy = root_ + "/copy";
    ASSERT_EQ(
        std::system(
            ("mkdir -m 700 '" + copy + "' && cp '" + home_ + "'/user.db* '" + copy + "'/").c_str()),
        0);
    EXPECT_FALSE(RunChild("sign", copy, false, "1").passed)
        << "a copy of the database gives no key";
}

TEST_F(KeyWrapHome, TheKeyIsFoundHoweverTheHomeIsSpelled) {
    if (!InKeyringSession())
        GTEST_SKIP() << "needs a private D-Bus session with a keyring (the layer.keyring test)";
    const std::string link = root_ + "/link";
    ASSERT_EQ(symlink(home_.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir((root_ + "/other").c_str(), 0700), 0);
    Child made = RunChild("make", home_ + "/");
    ASSERT_TRUE(made.passed) << made.errors;
    for (const std::string& spelling :
         {home_, home_ + "/", home_ + "//.", link, link + "/", root_ + "/other/../home"}) {
        SCOPED_TRACE(spelling);
        Child signed_ = RunChild("sign", spelling);
        EXPECT_TRUE(signed_.passed) << signed_.errors;
    }
}

TEST_F(KeyWrapHome, KeysWrappedUnderAnEarlierSpellingKeepWorking) {
    if (!InKeyringSession())
        GTEST_SKIP() << "needs a private D-Bus session with a keyring (the layer.keyring test)";
    const std::string link = root_ + "/link";
    ASSERT_EQ(symlink(home_.c_str(), link.c_str()), 0);
    ASSERT_TRUE(RunChild("make", home_).passed);
    // As an earlier version left it: the wrapping key filed under the home as it was spelled
    // then (through the link), none under the database's real path.
    const std::string canonical = home_ + "/user.db";
    const std::string key = LookUp(canonical);
    ASSERT_EQ(key.size(), 64u) << "filed under the database's real path";
    ASSERT_TRUE(secret_password_clear_sync(&kSchema, nullptr, nullptr, "database",
                                           canonical.c_str(), nullptr));
    ASSERT_TRUE(secret_password_store_sync(
        &kSchema, SECRET_COLLECTION_DEFAULT, "Quillmark key protection", key.c_str(), nullptr,
        nullptr, "database", (link + "/user.db").c_str(), nullptr));

    Child signed_ = RunChild("sign", home_);
    EXPECT_TRUE(signed_.passed) << signed_.errors;
    EXPECT_EQ(LookUp(canonical), key) << "filed under the real path from now on";
    // Keys stored from now on use that key, and the earlier ones still open.
    ASSERT_TRUE(RunChild("make", link).passed);
    EXPECT_TRUE(RunChild("sign", root_ + "/./home").passed);
}

// No keyring: keys are refused, never written in the clear, unless the user chose that.
TEST_F(KeyWrapHome, WithoutAKeyringKeysAreStoredOnlyWhenUnwrappedKeysAreChosen) {
    Child refused = RunChild("make", home_, false);
    EXPECT_FALSE(refused.passed);
    EXPECT_NE(refused.errors.find("no Secret Service keyring"), std::string::npos)
        << refused.errors;
    EXPECT_NE(refused.errors.find("QUILLMARK_UNWRAPPED_KEYS=1"), std::string::npos)
        << refused.errors;
    EXPECT_TRUE(StoredKeyRows(home_).empty()) << "nothing stored";

    for (const char* setting : {"0", "yes please"}) {
        SCOPED_TRACE(setting);
        EXPECT_FALSE(RunChild("make", home_, false, setting).passed) << "only 1 chooses it";
    }
    EXPECT_TRUE(StoredKeyRows(home_).empty());

    Child chosen = RunChild("make", home_, false, "1");
    ASSERT_TRUE(chosen.passed) << chosen.errors;
    const std::vector<Bytes> rows = StoredKeyRows(home_);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(Wrapped(rows[0]));
    EXPECT_NE(chosen.errors.find("unwrapped"), std::string::npos) << chosen.errors;
    EXPECT_NE(chosen.errors.find("QUILLMARK_UNWRAPPED_KEYS"), std::string::npos)
        << "the note says why: " << chosen.errors;
    EXPECT_TRUE(RunChild("sign", home_, false).passed)
        << "a stored unwrapped key is read as before";
}

// Run by layer.keyring_locked, in a session of its own: the keyring is locked and stays locked
// (no one answers its unlock prompt).
TEST_F(KeyWrapHome, ALockedKeyringRefusesNewKeys) {
    if (!InKeyringSession() || std::getenv("QUILL_KEYRING_LOCK") == nullptr)
        GTEST_SKIP() << "locks the keyring of its session (the layer.keyring_locked test)";
    SecretService* service =
        secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                                SECRET_SERVICE_LOAD_COLLECTIONS),
                                nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, "default", SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_NE(collection, nullptr);
    GList* list = g_list_append(nullptr, collection);
    EXPECT_EQ(secret_service_lock_sync(service, list, nullptr, nullptr, nullptr), 1);
    g_list_free(list);
    ASSERT_TRUE(secret_collection_get_locked(collection));
    g_object_unref(collection);
    g_object_unref(service);

    Child refused = RunChild("make", home_, true, "1");
    EXPECT_FALSE(refused.passed) << "even where unwrapped keys are chosen: a keyring is there";
    EXPECT_NE(refused.errors.find("locked"), std::string::npos) << refused.errors;
    EXPECT_EQ(refused.errors.find("no Secret Service keyring"), std::string::npos)
        << "the message is true: " << refused.errors;
    EXPECT_TRUE(StoredKeyRows(home_).empty()) << "nothing stored, in the clear least of all";
}

}  // namespace

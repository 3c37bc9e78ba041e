// USB keys on Linux: vendor providers over SoftHSM2, a real PKCS#11 module loaded through p11-kit,
// with two tokens made once for the whole program (make_tokens.sh), and PINs answered by a test
// pinentry speaking the Assuan protocol (test_pinentry.sh).
//
//   "Vendor A" = softhsm2                                 sees Alpha and Beta (2 keys)
//   "Vendor B" = pkcs11:token=Beta?module-name=softhsm2   sees Beta (1 key)
//   "Broken Vendor" = a module p11-kit does not know
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crypto_handles.h"
#include "operations/implement_csp.h"
#include "report/error_report.h"
#include "pinentry.h"
#include "ukey/ukey_manager.h"
#include "util/encodings.h"
#include "windows.h"

namespace {

const std::string kSource = QUILL_SOURCE_DIR "/tests/ukey";
constexpr DWORD kKeyCount = 201, kKeySerial = 202, kCertCount = 203, kSerialByCert = 205;

std::string g_dir;
std::map<std::string, std::string> g_serials;  // token label -> serial number

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(),
          0600);  // whatever the umask: a configuration others could write is not read
}

// The PIN dialog's next answers, one a line.
void Answers(const std::string& lines) {
    WriteText(g_dir + "/answers", lines);
}
std::string PinentryLog() {
    return ReadText(g_dir + "/pinentry.log");
}

class UKeyEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/quill-ukey-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        g_dir = pattern;
        std::string make = kSource + "/make_tokens.sh " + g_dir;
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        std::istringstream tokens(ReadText(g_dir + "/tokens.txt"));
        std::string label, serial;
        while (tokens >> label >> serial)
            g_serials[label] = serial;
        ASSERT_EQ(g_serials.size(), 2u);

        std::string home = g_dir + "/home";
        mkdir(home.c_str(), 0700);
        WriteText(home + "/ukey-providers.conf",
                  "# providers of the tests\n"
                  "Vendor A = softhsm2\n"
                  "  Vendor B=pkcs11:token=Beta?module-name=softhsm2  \n"
                  "Broken Vendor = no-such-module\n"
                  "a line without an equals sign\n");
        setenv("QUILLMARK_HOME", home.c_str(), 1);
        setenv("SOFTHSM2_CONF", (g_dir + "/softhsm2.conf").c_str(), 1);
        setenv("QUILLMARK_PINENTRY", (kSource + "/test_pinentry.sh").c_str(), 1);
        setenv("QUILL_TEST_PINENTRY_ANSWERS", (g_dir + "/answers").c_str(), 1);
        setenv("QUILL_TEST_PINENTRY_LOG", (g_dir + "/pinentry.log").c_str(), 1);
    }
    void TearDown() override {
        if (!g_dir.empty())
            std::system(("rm -rf " + g_dir).c_str());
    }
};
const auto* const g_environment = testing::AddGlobalTestEnvironment(new UKeyEnvironment);

std::string Text(char* text) {
    std::string out = text != nullptr ? text : "(null)";
    std::free(text);
    return out;
}

constexpr const char kVendors[] =
    "<vendors><vendor csp=\"Broken Vendor\"/><vendor csp=\"VENDOR A\"/>"
    "<vendor csp=\"No Such CSP\"/><vendor csp=\"Vendor B\"/></vendors>";

// The label of the token with that serial number.
std::string LabelOf(const std::string& serial) {
    for (const auto& [label, s] : g_serials)
        if (s == serial)
            return label;
    return "?";
}

TEST(UKeyPkcs11, KeysAreNumberedAcrossProviders) {
    ReportError("kept");
    CUKeyManager manager;
    manager.SetUKeyVendor(kVendors);
    ASSERT_EQ(manager.GetUKeyCount(), 3);
    const auto& keys = manager.Keys();
    EXPECT_EQ(keys.At(0).dwIndex, 1u);
    EXPECT_STREQ(keys.At(0).szProvider, "vendor a");
    EXPECT_EQ(keys.At(1).dwIndex, 2u);
    EXPECT_STREQ(keys.At(1).szProvider, "vendor a");
    EXPECT_EQ(keys.At(2).dwIndex, 1u);  // key 3 is the second provider's key 1
    EXPECT_STREQ(keys.At(2).szProvider, "vendor b");

    // Vendor A's keys follow the slot order; Vendor B sees Beta only.
    std::string first = Text(manager.GetUKeySN(1)), second = Text(manager.GetUKeySN(2));
    EXPECT_EQ((std::set<std::string>{LabelOf(first), LabelOf(second)}),
              (std::set<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(Text(manager.GetUKeySN(3)), g_serials["Beta"]);
    EXPECT_EQ(manager.GetUKeyCertCount(1), LabelOf(first) == "Alpha" ? 2 : 1);
    EXPECT_EQ(manager.GetUKeyCertCount(2), LabelOf(second) == "Alpha" ? 2 : 1);
    EXPECT_EQ(manager.GetUKeyCertCount(3), 1);

    // Numbers outside the snapshot; 65537 reaches the manager as the 16-bit 1.
    for (short n : {short(0), short(-1), short(4), short(-32768)}) {
        EXPECT_EQ(Text(manager.GetUKeySN(n)), "") << n;
        EXPECT_EQ(manager.GetUKeyCertCount(n), 0) << n;
        manager.ChangeUKeyPin(n);
    }
    EXPECT_EQ(Text(manager.GetUKeySN(static_cast<short>(65537))), first);

    char* last = GetLastErrorText();
    EXPECT_STREQ(last, "kept");  // nothing here writes the last-error message
    std::free(last);
}

TEST(UKeyPkcs11, KeyOfACertificateBySerialNumber) {
    CUKeyManager manager;
    manager.SetUKeyVendor(kVendors);
    ASSERT_EQ(manager.GetUKeyCount(), 3);
    struct Case {
        const char* serial;
        std::string token;
    } cases[] = {
        {"00c0ffee01", g_serials["Alpha"]},  // the sign byte's zero, as listings write it
        {"00C0FFEE01", g_serials["Alpha"]},
        {"11a2", g_serials["Alpha"]},  // a certificate without a key
        {"0b1b", g_serials["Beta"]},
        {"c0ffee01", ""},
        {"0a0a", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Text(manager.GetUKeySNByCertSN(c.serial)), c.token) << c.serial;
    // The lookup empties the key snapshot until the next count.
    EXPECT_EQ(Text(manager.GetUKeySN(1)), "");
    EXPECT_EQ(manager.Keys().Count(), 0u);
    EXPECT_EQ(Text(manager.GetUKeySNByCertSN(std::string(129, '0').c_str())), "");
    EXPECT_EQ(manager.GetUKeyCount(), 3);
}

// The vendor parameters as CryptoAPI callers see them.
TEST(UKeyPkcs11, ParametersThroughCryptoApi) {
    CProvHandle prov;
    ASSERT_TRUE(
        CryptAcquireContextA(prov.put(), nullptr, "vendor a", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();
    char name[64] = {};
    DWORD size = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(prov.get(), PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0));
    EXPECT_STREQ(name, "Vendor A");

    DWORD count = 0;
    size = 0;
    ASSERT_TRUE(CryptGetProvParam(prov.get(), kKeyCount, nullptr, &size, 0));
    EXPECT_EQ(size, 4u);
    ASSERT_TRUE(
        CryptGetProvParam(prov.get(), kKeyCount, reinterpret_cast<BYTE*>(&count), &size, 0));
    EXPECT_EQ(count, 2u);

    // The serial number: its size first, a short buffer refused, no trailing blanks.
    size = 0;
    ASSERT_TRUE(CryptGetProvParam(prov.get(), kKeySerial, nullptr, &size, 1));
    EXPECT_EQ(size, 17u);
    char serial[17] = {};
    DWORD shortSize = 4;
    EXPECT_FALSE(
        CryptGetProvParam(prov.get(), kKeySerial, reinterpret_cast<BYTE*>(serial), &shortSize, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_TRUE(
        CryptGetProvParam(prov.get(), kKeySerial, reinterpret_cast<BYTE*>(serial), &size, 1));
    EXPECT_EQ(LabelOf(serial) == "?", false) << serial;

    // Key numbers the provider does not have now, and parameters it does not know.
    for (DWORD n : {0u, 3u, 0xFFFFFFFFu}) {
        size = sizeof serial;
        EXPECT_FALSE(
            CryptGetProvParam(prov.get(), kKeySerial, reinterpret_cast<BYTE*>(serial), &size, n));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_E_NO_SMARTCARD)) << n;
        size = 4;
        EXPECT_FALSE(
            CryptGetProvParam(prov.get(), kCertCount, reinterpret_cast<BYTE*>(&count), &size, n));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_E_NO_SMARTCARD)) << n;
    }
    size = 4;
    EXPECT_FALSE(CryptGetProvParam(prov.get(), 206, reinterpret_cast<BYTE*>(&count), &size, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE));

    char buffer[129] = "0b1b";
    size = 128;
    ASSERT_TRUE(
        CryptGetProvParam(prov.get(), kSerialByCert, reinterpret_cast<BYTE*>(buffer), &size, 0));
    EXPECT_EQ(std::string(buffer), g_serials["Beta"]);
    std::snprintf(buffer, sizeof buffer, "%s", "ffff");
    size = 128;
    EXPECT_FALSE(
        CryptGetProvParam(prov.get(), kSerialByCert, reinterpret_cast<BYTE*>(buffer), &size, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NOT_FOUND));
}

TEST(UKeyPkcs11, ProvidersThatCannotOpen) {
    CProvHandle prov;
    EXPECT_FALSE(CryptAcquireContextA(prov.put(), nullptr, "Broken Vendor", PROV_RSA_FULL,
                                      CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROV_DLL_NOT_FOUND));
    // A line of the file that is not `name = module` names no provider.
    EXPECT_FALSE(CryptAcquireContextA(prov.put(), nullptr, "a line without an equals sign",
                                      PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_KEYSET_NOT_DEF));
    EXPECT_FALSE(CryptAcquireContextA(prov.put(), nullptr, "Vendor A", 24, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH));
    // Containers are CKA_IDs of keys on a token.
    for (const char* container : {"ff", "a", "zz", "a1a"}) {
        EXPECT_FALSE(CryptAcquireContextA(prov.put(), container, "Vendor A", PROV_RSA_FULL, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET)) << container;
    }
    EXPECT_FALSE(CryptAcquireContextA(prov.put(), "a1", "Vendor B", PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_FALSE(
        CryptAcquireContextA(prov.put(), "b1", "Vendor A", PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NOT_SUPPORTED));
}

// Signs the SHA-256 or SHA-1 hash of data with the key in container; the signature comes back in
// CryptoAPI order.
DWORD SignWith(const char* provider, const char* container, ALG_ID algId, const std::string& data,
               std::vector<BYTE>* signature, DWORD acquireFlags = 0) {
    CProvHandle prov;
    CHashHandle hash;
    if (!CryptAcquireContextA(prov.put(), container, provider, PROV_RSA_FULL, acquireFlags))
        return GetLastError();
    if (!CryptCreateHash(prov.get(), algId, 0, 0, hash.put()) ||
        !CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()), 0))
        return GetLastError();
    DWORD size = 0;
    if (!CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, nullptr, &size))
        return GetLastError();
    signature->assign(size, 0);
    if (!CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, signature->data(), &size))
        return GetLastError();
    signature->resize(size);
    return ERROR_SUCCESS;
}

// openssl's own verdict on a signature (in CryptoAPI order) with the certificate's key.
bool OpensslVerifies(const std::string& certName, const char* digest, const std::string& data,
                     std::vector<BYTE> signature) {
    std::string base = g_dir + "/check";
    WriteText(base + ".data", data);
    WriteText(base + ".sig", std::string(signature.rbegin(), signature.rend()));
    std::string command = "openssl x509 -in " + g_dir + "/" + certName + ".pem -pubkey -noout > " +
                          base + ".pub && openssl dgst -" + digest + " -verify " + base +
                          ".pub -signature " + base + ".sig " + base + ".data >/dev/null";
    return std::system(command.c_str()) == 0;
}

TEST(UKeyPkcs11, SignsThroughTheModuleAfterALogin) {
    const std::string data = "to be signed by a USB key";
    std::remove((g_dir + "/pinentry.log").c_str());
    for (auto [algId, digest] : {std::pair{CALG_SHA_256, "sha256"}, std::pair{CALG_SHA1, "sha1"}}) {
        Answers("1111\n");
        std::vector<BYTE> signature;
        ASSERT_EQ(SignWith("Vendor A", "a1", algId, data, &signature), ERROR_SUCCESS)
            << std::hex << GetLastError();
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(OpensslVerifies("a1", digest, data, signature)) << digest;
    }
    // The dialog names the key; the PIN appears nowhere in what was said to it.
    std::string log = PinentryLog();
    EXPECT_NE(log.find("SETDESC"), std::string::npos) << log;
    EXPECT_NE(log.find("\"Alpha\" (" + g_serials["Alpha"] + ")"), std::string::npos) << log;
    EXPECT_EQ(log.find("1111"), std::string::npos) << log;

    // The key's certificate, as quillcert registers it, and a context that must not ask.
    CProvHandle prov;
    CKeyHandle key;
    ASSERT_TRUE(CryptAcquireContextA(prov.put(), "A1", "vendor a", PROV_RSA_FULL, 0));
    ASSERT_TRUE(CryptGetUserKey(prov.get(), AT_KEYEXCHANGE, key.put()));
    DWORD size = 0;
    ASSERT_TRUE(CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &size, 0));
    EXPECT_EQ(size, ReadText(g_dir + "/a1.der").size());
    std::vector<BYTE> signature;
    EXPECT_EQ(SignWith("Vendor A", "a1", CALG_SHA1, data, &signature, CRYPT_SILENT),
              static_cast<DWORD>(NTE_SILENT_CONTEXT));
}

TEST(UKeyPkcs11, PinFailuresGiveTheSmartCardErrors) {
    std::vector<BYTE> signature;
    struct Case {
        const char* answers;
        DWORD error;
    } cases[] = {
        {"9999\n", static_cast<DWORD>(SCARD_W_WRONG_CHV)},
        {"cancel\n", static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER)},
        {"garbage\n", static_cast<DWORD>(NTE_FAIL)},
    };
    for (const Case& c : cases) {
        Answers(c.answers);
        EXPECT_EQ(SignWith("Vendor B", "b1", CALG_SHA_256, "data", &signature), c.error)
            << c.answers;
    }
    // A certificate without a key on the token signs nothing.
    Answers("1111\n");
    EXPECT_EQ(SignWith("Vendor A", "a2", CALG_SHA_256, "data", &signature),
              static_cast<DWORD>(NTE_NO_KEY));
    // No pinentry at all.
    const char* saved = std::getenv("QUILLMARK_PINENTRY");
    std::string program = saved;
    setenv("QUILLMARK_PINENTRY", (g_dir + "/no-such-pinentry").c_str(), 1);
    EXPECT_EQ(SignWith("Vendor B", "b1", CALG_SHA_256, "data", &signature),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    setenv("QUILLMARK_PINENTRY", program.c_str(), 1);
}

TEST(UKeyPkcs11, ChangesThePinWithWhatTheDialogGives) {
    CUKeyManager manager;
    manager.SetUKeyVendor(kVendors);
    ASSERT_EQ(manager.GetUKeyCount(), 3);
    std::vector<BYTE> signature;
    // Key 3 is Beta: old PIN, then the new one.
    Answers("2222\n4321\n");
    manager.ChangeUKeyPin(3);
    Answers("2222\n");
    EXPECT_EQ(SignWith("Vendor B", "b1", CALG_SHA_256, "data", &signature),
              static_cast<DWORD>(SCARD_W_WRONG_CHV));
    Answers("4321\n");
    EXPECT_EQ(SignWith("Vendor B", "b1", CALG_SHA_256, "data", &signature), ERROR_SUCCESS);
    EXPECT_TRUE(OpensslVerifies("b1", "sha256", "data", signature));

    // A wrong old PIN changes nothing; the error reaches CryptSetProvParam's caller.
    CProvHandle prov;
    ASSERT_TRUE(
        CryptAcquireContextA(prov.put(), nullptr, "Vendor B", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    Answers("0000\n5555\n");
    EXPECT_FALSE(CryptSetProvParam(prov.get(), 204, nullptr, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    Answers("cancel\n");
    EXPECT_FALSE(CryptSetProvParam(prov.get(), 204, nullptr, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
    // The new PIN is asked for twice by the dialog itself.
    EXPECT_NE(PinentryLog().find("SETREPEAT"), std::string::npos);

    // Back to the PIN the other tests know.
    Answers("4321\n2222\n");
    EXPECT_TRUE(CryptSetProvParam(prov.get(), 204, nullptr, 1)) << std::hex << GetLastError();
}

std::vector<BYTE> FromHex(const std::string& hex) {
    std::vector<BYTE> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// quillcert registers the tokens' certificates; the plug-in's operations then sign with them,
// unchanged, through the module.
TEST(UKeyPkcs11, SignDataAndPkcs7WithATokenCertificate) {
    std::string out = g_dir + "/quillcert.out";
    std::string command = std::string(QUILL_BINARY_DIR) + "/bin/quillcert add-token-certs > " + out;
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadText(out);
    std::string listed = ReadText(out);
    // Containers name the token and its certificate as well as the key: cards of one kind carry
    // the same key ids.
    EXPECT_NE(
        listed.find("added 00c0ffee01 CN=USB key a1 (Vendor A/" + g_serials["Alpha"] + "/a1/"),
        std::string::npos)
        << listed;
    EXPECT_NE(listed.find("added 0b1b CN=USB key b1 (Vendor B/" + g_serials["Beta"] + "/b1/"),
              std::string::npos)
        << listed;
    command = std::string(QUILL_BINARY_DIR) + "/bin/quillcert add-token-certs --provider nobody";
    EXPECT_NE(std::system((command + " 2>/dev/null").c_str()), 0);

    CImplementCSP csp;
    csp.SetCN("00c0ffee01");
    csp.SetHashAlgorithm("sha256");
    csp.SetSignData("abc");
    Answers("1111\n");
    std::string text = Text(csp.GetSignData());
    const std::string head = "UD65001:00000003abc00000512";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    std::vector<BYTE> signature = FromHex(text.substr(head.size()));
    EXPECT_TRUE(OpensslVerifies("a1", "sha256", "abc",
                                std::vector<BYTE>(signature.rbegin(), signature.rend())));

    // The token stays logged in: the next signature asks no PIN.
    Answers("");
    std::remove((g_dir + "/pinentry.log").c_str());
    ASSERT_EQ(Text(csp.GetSignData()).rfind(head, 0), 0u) << Text(GetLastErrorText());
    EXPECT_EQ(PinentryLog().find("GETPIN"), std::string::npos) << PinentryLog();

    // A PIN change ends the login (here to the same PIN); the next signature asks again.
    CUKeyManager manager;
    manager.SetUKeyVendor(kVendors);
    ASSERT_EQ(manager.GetUKeyCount(), 3);
    short alpha = LabelOf(Text(manager.GetUKeySN(1))) == "Alpha" ? 1 : 2;
    Answers("1111\n1111\n");
    EXPECT_TRUE(manager.ChangeUKeyPin(alpha));
    Answers("cancel\n");
    EXPECT_EQ(Text(csp.GetSignData()), "E:1000");
    EXPECT_EQ(Text(GetLastErrorText()), "CSPSignData, User Cancel");

    Answers("1111\n");
    std::string message = Text(csp.PKCS7Data());
    ASSERT_NE(message, "E:1000") << Text(GetLastErrorText());
    BYTE* der = nullptr;
    int length = 0;
    ASSERT_EQ(b64decode(message.c_str(), &der, &length), 0);
    WriteText(g_dir + "/message.p7", std::string(reinterpret_cast<char*>(der), length));
    std::free(der);
    command = "openssl cms -verify -inform DER -noverify -binary -in " + g_dir +
              "/message.p7 -out " + g_dir + "/content";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(ReadText(g_dir + "/content"), "abc");
}

// A token written wrongly: a certificate beside another pair's private key under one id. The key
// is not the certificate's, so nothing is signed with it.
TEST(UKeyPkcs11, AKeyThatIsNotTheCertificatesSignsNothing) {
    const std::string tool =
        "pkcs11-tool --module \"$(find /usr/lib -name libsofthsm2.so | head -n1)\" "
        "--token-label Alpha --login --pin 1111 ";
    const std::string key = g_dir + "/a1.key.der";
    ASSERT_EQ(
        std::system(("openssl pkey -in " + g_dir + "/a1.key -outform DER -out " + key).c_str()), 0);
    ASSERT_EQ(std::system(
                  (tool + "--write-object " + key + " --type privkey --id a3 --label a3 >/dev/null")
                      .c_str()),
              0);
    ASSERT_EQ(std::system((tool + "--write-object " + g_dir +
                           "/b1.der --type cert --id a3 --label a3 >/dev/null")
                              .c_str()),
              0);
    std::remove(key.c_str());
    Answers("1111\n");
    std::vector<BYTE> signature;
    EXPECT_EQ(SignWith("Vendor A", "a3", CALG_SHA_256, "data", &signature),
              static_cast<DWORD>(NTE_BAD_KEY));
    for (const char* type : {"cert", "privkey"})
        std::system((tool + "--delete-object --type " + type + " --id a3 >/dev/null").c_str());
}

TEST(UKeyPkcs11, AKeyPulledOutBetweenCalls) {
    CUKeyManager manager;
    manager.SetUKeyVendor(kVendors);
    ASSERT_EQ(manager.GetUKeyCount(), 3);
    CProvHandle prov;
    ASSERT_TRUE(CryptAcquireContextA(prov.put(), "b1", "Vendor B", PROV_RSA_FULL, 0));

    // SoftHSM2 keeps each token in a folder of its own: moving it away pulls the token out.
    std::string tokens = g_dir + "/tokens", parked = g_dir + "/parked";
    mkdir(parked.c_str(), 0700);
    std::string find = "grep -l Beta " + tokens + "/*/token.object | head -n1";
    FILE* pipe = popen(find.c_str(), "r");
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    std::string beta = line;
    beta = beta.substr(0, beta.rfind('/'));
    std::string folder = beta.substr(beta.rfind('/'));
    ASSERT_EQ(std::rename(beta.c_str(), (parked + folder).c_str()), 0);

    EXPECT_EQ(Text(manager.GetUKeySN(3)), "");
    EXPECT_EQ(manager.GetUKeyCertCount(3), 0);
    CHashHandle hash;
    ASSERT_TRUE(CryptCreateHash(prov.get(), CALG_SHA1, 0, 0, hash.put()));
    ASSERT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>("x"), 1, 0));
    BYTE signature[256];
    DWORD size = sizeof signature;
    Answers("2222\n");
    EXPECT_FALSE(CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, signature, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    EXPECT_EQ(manager.GetUKeyCount(), 1);

    // SoftHSM2 takes no token folder back while the process runs, so this test comes last of
    // those that use Beta.
    ASSERT_EQ(std::rename((parked + folder).c_str(), beta.c_str()), 0);
}

// The pinentry client on its own: escapes both ways, the prompt's texts.
TEST(UKeyPinentry, AssuanExchange) {
    using namespace quill::posix;
    std::remove((g_dir + "/pinentry.log").c_str());
    Answers("12%2534%0A\n");
    PinPrompt prompt;
    prompt.description = "Key \"X\" 100%\nsecond line";
    prompt.prompt = "PIN:";
    Secret pin;
    ASSERT_EQ(AskPin(prompt, &pin), ERROR_SUCCESS);
    EXPECT_EQ(std::string(pin.data(), pin.size()), "12%34\n");
    EXPECT_NE(PinentryLog().find("SETDESC Key \"X\" 100%25%0Asecond line\n"), std::string::npos)
        << PinentryLog();

    Answers("bad%zz\n");
    EXPECT_EQ(AskPin(prompt, &pin), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(pin.size(), 0u);
    Answers(std::string(Secret::kCapacity, '7') + "\n");
    EXPECT_EQ(AskPin(prompt, &pin), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(pin.size(), 0u);
}

}  // namespace

// quillcert on this layer: PKCS#12 files of both key types imported into a fresh user database
// show up in `list` with their keys attached, the keys sign through the providers, and every
// failure is a message and a non-zero exit, with the password never on the command line or in
// the output.
#include <cstdio>
#include <fstream>
#include <string>

#include "cert_fixtures.h"
#include "conformance.h"
#include "support/handles.h"

namespace {

#ifndef _WIN32
// The directory behind the global fresh home. Quillcert() changes into it before each run, so the
// tests can name their files without a path.
std::string Dir() {
    return conformance::g_freshHome.path;
}

// Writes exactly size bytes in binary mode, so DER data with zero bytes or newlines arrives
// unchanged. For text the count leaves out the terminating zero: "quill\n" is written with 6.
void WriteFile(const std::string& name, const void* data, size_t size) {
    std::ofstream(Dir() + "/" + name, std::ios::binary).write(static_cast<const char*>(data), size);
}

// Runs quillcert with the arguments; its exit status and everything it printed.
int Quillcert(const std::string& args, std::string* output, const std::string& input = "") {
    // "env NAME=VALUE quillcert ARGS" runs it with that variable.
    std::string run = QUILL_BINARY_DIR "/bin/quillcert " + args;
    // rfind with position 0 tests for a prefix only. Such a command line starts with another
    // program, so the build's bin directory goes to the front of PATH for env to find quillcert
    // there.
    if (args.rfind("env ", 0) == 0)
        run = "PATH=" QUILL_BINARY_DIR "/bin:$PATH " + args;
    // Without an input file stdin is /dev/null, so a password prompt meets end of file and cannot
    // hang the test. The input name is opened after the cd and is relative to Dir(). With 2>&1,
    // messages on stderr land in the same output string as the listing.
    std::string command =
        "cd '" + Dir() + "' && " + run + (input.empty() ? " </dev/null" : " <" + input) + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return -1;
    output->clear();
    char buf[512];
    size_t n;
    // fread does not terminate the buffer, so the count goes to append. Reading to the end before
    // pclose also keeps the child from blocking on a full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output->append(buf, n);
    int status = pclose(p);
    // pclose returns a wait status, not the exit code, so it has to be unpacked. Anything but a
    // normal exit becomes -1, which cannot be mistaken for an exit code, as those run from 0 to
    // 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The listing without the issuer lines, which depend on the fixture's CA.
std::string FirstLines(const std::string& listing) {
    std::string out;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        // The end lies past the newline, so kept lines keep theirs, and a last line without one is
        // still taken whole. For "a\n    issuer: x\n" the first round has at=0 and end=2 and keeps
        // "a\n"; the second drops the rest.
        end = end == std::string::npos ? listing.size() : end + 1;
        std::string line = listing.substr(at, end - at);
        if (line.rfind("    issuer:", 0) != 0)
            out += line;
        at = end;
    }
    return out;
}

// Puts the input files shared by the tests into the home directory before each one. What a test
// imports is not undone here, so the tests delete their certificates themselves; others count on
// that, such as the one that expects ORVEN to list as empty.
class QuillcertTool : public ::testing::Test {
  protected:
    void SetUp() override {
        // FAIL returns from SetUp, and googletest then skips the test body, so a missing binary
        // gives this one message and not a string of failed commands.
        if (FILE* f = fopen(QUILL_BINARY_DIR "/bin/quillcert", "rb"))
            fclose(f);
        else
            FAIL() << "quillcert is not built in " QUILL_BINARY_DIR "/bin";
        WriteFile("rsa.p12", fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
        WriteFile("sm2.p12", fixtures::k_sm2_leaf_p12, sizeof fixtures::k_sm2_leaf_p12);
        WriteFile("ca.der", fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der);
        WriteFile("pw.txt", "quill\n", 6);
        // The same length as the right password with one letter changed, for the wrong-password
        // case.
        WriteFile("wrong.txt", "quilt\n", 6);
    }
};

TEST_F(QuillcertTool, ImportsRsaAndSm2WithTheirKeys) {
    std::string out;
    ASSERT_EQ(Quillcert("import-pfx rsa.p12 --store MY --password-file pw.txt", &out), 0) << out;
    // The search includes the newline because the bare word is also the start of the tool's own
    // name, which may well be printed.
    EXPECT_EQ(out.find("quill\n"), std::string::npos) << "the password is never printed";
    // No --password-file here: pw.txt is fed to stdin instead, which covers the second way of
    // giving the password.
    ASSERT_EQ(Quillcert("import-pfx sm2.p12 --store MY", &out, "pw.txt"), 0) << out;
    ASSERT_EQ(Quillcert("list --store MY", &out), 0) << out;
    EXPECT_EQ(FirstLines(out),
              "008001fe key=yes valid 2026-12-22 .. 2126-11-28\n"
              "    subject: C=CN, O=Quill Bank, OU=Retail, CN=Alice\n"
              "0aff key=yes valid 2026-12-22 .. 2126-11-28\n"
              "    subject: C=CN, O=Quill Bank, CN=Bob SM2\n");

    // The keys are where the certificates say: the SM2 one signs through the SM2 provider.
    support::Store store(CertOpenSystemStoreW(0, L"MY"));
    ASSERT_NE(store.get(), nullptr);
    int signedBy = 0;
    PCCERT_CONTEXT c = nullptr;
    // Each call frees the context passed in and returns the next one, so a loop that runs to the
    // null at the end has nothing left to free.
    while ((c = CertEnumCertificatesInStore(store.get(), c)) != nullptr) {
        DWORD size = 0;
        // The first call, without a buffer, only asks for the size. The strings that info points
        // to lie inside the same block, so block must live as long as info is used.
        ASSERT_TRUE(
            CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
        std::vector<BYTE> block(size);
        ASSERT_TRUE(
            CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size));
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
        support::Prov prov;
        // Container and provider come from the certificate's own property, so opening them shows
        // that the stored link leads to a real container.
        ASSERT_TRUE(CryptAcquireContextW(prov.out(), info->pwszContainerName, info->pwszProvName,
                                         PROV_RSA_FULL, 0));
        support::Key key;
        EXPECT_TRUE(CryptGetUserKey(prov.get(), info->dwKeySpec, key.out()));
        signedBy += key.get() != 0;
        DWORD blobSize = 0;
        // A null buffer makes this a size query, and even that must fail for a key that may not be
        // exported.
        EXPECT_FALSE(CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &blobSize))
            << "the key in its final place is not exportable";
    }
    // One key for each of the two certificates. The count also catches an enumeration that finds
    // nothing, where the checks in the loop would never run.
    EXPECT_EQ(signedBy, 2);
    store.reset();  // closed before quillcert deletes from the same database

    // The serial is given in upper case though the listing prints 0aff, and the next command
    // writes the store name in lower case; both must still match.
    ASSERT_EQ(Quillcert("delete --store MY --serial 0AFF", &out), 0) << out;
    ASSERT_EQ(Quillcert("list --store my", &out), 0) << out;
    EXPECT_EQ(FirstLines(out),
              "008001fe key=yes valid 2026-12-22 .. 2126-11-28\n"
              "    subject: C=CN, O=Quill Bank, OU=Retail, CN=Alice\n");
    ASSERT_EQ(Quillcert("delete --store MY --serial 008001fe", &out), 0) << out;
}

TEST_F(QuillcertTool, MovesTheKeyWhereItIsAsked) {
    std::string out;
    ASSERT_EQ(Quillcert("import-pfx rsa.p12 --store ORVEN --container quill-moved --keyspec 2 "
                        "--password-file pw.txt",
                        &out),
              0)
        << out;
    // The output names the key as provider/container/keyspec, so the final 2 is the value passed
    // with --keyspec.
    EXPECT_NE(out.find("key=Microsoft Enhanced Cryptographic Provider v1.0/quill-moved/2"),
              std::string::npos)
        << out;
    {
        // Released before quillcert deletes the container.
        support::Prov prov;
        ASSERT_TRUE(
            CryptAcquireContextW(prov.out(), L"quill-moved", MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
        support::Key key;
        // AT_SIGNATURE is 2, the slot asked for on the command line.
        EXPECT_TRUE(CryptGetUserKey(prov.get(), AT_SIGNATURE, key.out()));
    }
    ASSERT_EQ(Quillcert("delete --store ORVEN --serial 008001fe", &out), 0) << out;
}

// Public key blobs of a container's slot and of a certificate, compared past their headers.
std::vector<BYTE> ContainerPublicKey(const wchar_t* container, DWORD spec) {
    support::Prov prov;
    if (!CryptAcquireContextW(prov.out(), container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0))
        return {};
    support::Key key;
    std::vector<BYTE> blob;
    DWORD size = 0;
    // The first export asks for the size and the second fills the buffer. If the slot is empty or
    // the query fails, blob stays empty and so does the result.
    if (CryptGetUserKey(prov.get(), spec, key.out()) &&
        CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, nullptr, &size)) {
        blob.resize(size);
        CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, blob.data(), &size);
    }
    // BLOBHEADER is 8 bytes and holds the algorithm id, which differs between signature and
    // exchange keys even for the same modulus. Past it lie the RSA parameters and the modulus: for
    // a 1024-bit key the blob is 8 + 12 + 128 = 148 bytes, of which 140 are compared.
    return blob.size() > sizeof(BLOBHEADER) ? std::vector<BYTE>(blob.begin() + 8, blob.end())
                                            : std::vector<BYTE>();
}

std::vector<BYTE> CertificatePublicKey(const BYTE* der, DWORD size) {
    support::Cert cert = support::CertOf(der, size);
    support::Prov prov;
    // CRYPT_VERIFYCONTEXT gives a temporary context without a named container, so this helper adds
    // none to those that ContainerNames() lists.
    CryptAcquireContextW(prov.out(), nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                         CRYPT_VERIFYCONTEXT);
    support::Key key;
    std::vector<BYTE> blob;
    DWORD length = 0;
    // The null test comes first because the import reads through cert. Importing the certificate's
    // key and exporting it again brings it into the same blob format that ContainerPublicKey()
    // returns.
    if (cert.get() != nullptr &&
        CryptImportPublicKeyInfo(prov.get(), X509_ASN_ENCODING,
                                 &cert->pCertInfo->SubjectPublicKeyInfo, key.out()) &&
        CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, nullptr, &length)) {
        blob.resize(length);
        CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, blob.data(), &length);
    }
    return blob.size() > sizeof(BLOBHEADER) ? std::vector<BYTE>(blob.begin() + 8, blob.end())
                                            : std::vector<BYTE>();
}

std::vector<std::string> ContainerNames() {
    std::vector<std::string> names;
    support::Prov prov;
    if (!CryptAcquireContextW(prov.out(), nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT))
        return names;
    char name[1024];
    DWORD size = sizeof name;
    // size is both input and output: each call overwrites it, so it is set back to the full buffer
    // before the next. CRYPT_FIRST starts the enumeration, CRYPT_NEXT continues it, and a false
    // return ends it.
    for (DWORD flag = CRYPT_FIRST; CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS,
                                                     reinterpret_cast<BYTE*>(name), &size, flag);
         flag = CRYPT_NEXT, size = sizeof name)
        names.emplace_back(name);
    return names;
}

// A second PKCS#12 file for the same container, with a key of its own, is refused: writing it
// over the first would leave the first certificate without its key. The first file again is fine.
TEST_F(QuillcertTool, NeverReplacesAContainersKeyWithAnother) {
    // Makes a fresh key and a self-signed certificate under the same password, so the import can
    // only be refused because of the key and not because the file fails to open.
    ASSERT_EQ(std::system(("cd '" + Dir() +
                           "' && openssl req -x509 -newkey rsa:1024 -nodes -keyout other.key "
                           "-out other.pem -subj /CN=Other -days 2 2>/dev/null && openssl pkcs12 "
                           "-export -inkey other.key -in other.pem -passout pass:quill -out "
                           "other.p12")
                              .c_str()),
              0);
    std::string out;
    ASSERT_EQ(Quillcert("import-pfx rsa.p12 --container shared --password-file pw.txt", &out), 0)
        << out;
    EXPECT_NE(Quillcert("import-pfx other.p12 --container shared --password-file pw.txt", &out), 0);
    EXPECT_NE(out.find("quillcert: the container shared already holds a different key pair"),
              std::string::npos)
        << out;
    ASSERT_EQ(Quillcert("import-pfx rsa.p12 --container shared --password-file pw.txt", &out), 0)
        << out;
    EXPECT_EQ(ContainerPublicKey(L"shared", AT_KEYEXCHANGE),
              CertificatePublicKey(fixtures::k_rsa_leaf_der, sizeof fixtures::k_rsa_leaf_der))
        << "the container keeps the first certificate's key";
    ASSERT_EQ(Quillcert("list --store MY", &out), 0) << out;
    // The refused import must not leave its certificate behind either. No --store was given, and
    // for an RSA key that means MY.
    EXPECT_EQ(out.find("CN=Other"), std::string::npos) << out;
    // The imports' own containers were held in memory: none is left in the file.
    for (const std::string& name : ContainerNames())
        EXPECT_NE(name.front(), '{') << name;
    ASSERT_EQ(Quillcert("delete --store MY --serial 008001fe", &out), 0) << out;
}

TEST_F(QuillcertTool, AddsPemAndDerCertificates) {
    std::string out;
    ASSERT_EQ(Quillcert("add --store Root ca.der", &out), 0) << out;
    ASSERT_EQ(std::system(("openssl x509 -inform DER -in '" + Dir() + "/ca.der' -out '" + Dir() +
                           "/ca.pem'")
                              .c_str()),
              0);
    ASSERT_EQ(Quillcert("add --store Root ca.pem", &out), 0) << out;  // the same one again
    ASSERT_EQ(Quillcert("list --store Root", &out), 0) << out;
    EXPECT_NE(out.find(" key=no valid "), std::string::npos) << out;
    EXPECT_NE(out.find("    subject: C=CN, O=Quill Bank, CN=Quill Test CA\n"), std::string::npos)
        << out;
    // The first and the last match are at the same place, so there is just one entry. The check
    // for key=no above rules out that both searches found nothing.
    EXPECT_EQ(out.find(" key="), out.rfind(" key=")) << "one certificate: " << out;
}

// What a user sees: each command line with its exit code and a piece of what it prints. The exit
// codes are the ones `quillcert --help` documents.
TEST_F(QuillcertTool, AnswersEachCommandLineAsDocumented) {
    WriteFile("cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", 56);
    // A plain file used as QUILLMARK_HOME in the last two cases: no user.db can be opened beneath
    // it, which gives exit code 5.
    WriteFile("home-file", "x", 1);
    // Only a newline, which does not count as part of the password, so the tool sees an empty one.
    WriteFile("empty.txt", "\n", 1);
    // One command line, its exact exit code and a substring of its output. In the table 2 goes
    // with bad usage, 3 with unusable input files, 4 with the password, 5 with the database, 6
    // with a serial not found and 7 with an unknown store. No row imports or adds anything
    // successfully, so nothing needs deleting afterwards.
    struct Case {
        const char* args;
        int exit;
        const char* says;
    } cases[] = {
        {"", 2, "usage: quillcert COMMAND"},
        {"frobnicate", 2, "unknown command frobnicate"},
        {"--help", 0, "exit codes:"},
        {"-h", 0, "import-pfx"},
        {"help", 0, "commands:"},
        {"help import-pfx", 0, "--password-file F"},
        {"list --help", 0, "usage: quillcert list"},
        {"--version", 0, "quillcert 1."},
        {"add ca.der", 2, "--store is required"},
        {"add --store Root missing.pem", 3, "cannot read missing.pem: No such file or directory"},
        {"add --store Root pw.txt", 3, "not a certificate"},
        {"add --store MY2 ca.der", 7, "unknown store MY2"},
        {"import-pfx rsa.p12 --password-file wrong.txt", 4, "wrong password"},
        {"import-pfx rsa.p12 --password-file empty.txt", 4,
         "needs a password, and the one given was empty"},
        {"import-pfx ca.der --password-file pw.txt", 3, "ca.der is not a PKCS#12 file"},
        {"import-pfx cert.pem --password-file pw.txt", 3, "cert.pem is a PEM file, not PKCS#12"},
        {"import-pfx rsa.p12 --password-file none.txt", 3, "none.txt: No such file"},
        {"import-pfx rsa.p12 --keyspec 3 --password-file pw.txt", 2, "--keyspec must be"},
        {"import-pfx rsa.p12 --password quill", 2, "unknown option --password"},
        {"import-pfx rsa.p12 --store Mine --password-file pw.txt", 7, "add --create"},
        {"delete --store MY --serial 01", 6, "no certificate with serial number 01"},
        {"delete --store MY --serial zz", 2, "zz is not hexadecimal"},
        {"show --serial 0x1", 2, "is not hexadecimal"},
        {"show --serial 01", 6, "no certificate"},
        {"list", 0, "ORVEN:\n  (empty)"},
        {"env QUILLMARK_HOME=home-file quillcert import-pfx rsa.p12 --password-file pw.txt", 5,
         "home-file/user.db"},
        {"env QUILLMARK_HOME=home-file quillcert list --store MY", 5, "cannot open the store MY"},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the others; the arguments in the
    // message tell which row it was.
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Quillcert(c.args, &out), c.exit) << c.args << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
    }
}

// One empty store lists as nothing, for scripts; at a terminal the user is told on stderr.
TEST_F(QuillcertTool, AnEmptyStoreSaysSoAtATerminal) {
    std::string out;
    ASSERT_EQ(Quillcert("list --store CA", &out), 0) << out;
    // stderr is merged into out, so an empty string shows that neither stream got a message.
    EXPECT_EQ(out, "");
    // script(1) gives quillcert a terminal; its exit status is quillcert's.
    ASSERT_EQ(Quillcert("env script -qec 'quillcert list --store CA' /dev/null", &out), 0) << out;
    EXPECT_NE(out.find("quillcert: CA holds no certificates"), std::string::npos) << out;
}

// A second import changes nothing and says so; serial numbers are taken as openssl prints them.
TEST_F(QuillcertTool, ImportsOnceAndFindsSerialsInEitherForm) {
    std::string out;
    ASSERT_EQ(Quillcert("import-pfx rsa.p12 --password-file pw.txt", &out), 0) << out;
    EXPECT_NE(out.find("imported 008001fe"), std::string::npos) << out;
    ASSERT_EQ(Quillcert("import-pfx rsa.p12 --password-file pw.txt", &out), 0) << out;
    EXPECT_NE(out.find("already present 008001fe"), std::string::npos) << out;
    // out is cleared on each run, so this looks at the second import alone.
    EXPECT_EQ(out.find("imported"), std::string::npos) << out;
    // The serial is stored as 00 80 01 fe with a leading zero byte, since a DER integer starting
    // with 80 would be negative. openssl leaves that byte out, so 80:01:FE, 00:80:01:fe and
    // 008001fe must all find the same certificate. show also finds the store without being told.
    ASSERT_EQ(Quillcert("show --serial 80:01:FE", &out), 0) << out;
    EXPECT_NE(out.find("store:       MY\n"), std::string::npos) << out;
    EXPECT_NE(out.find("not after:   2126-11-28"), std::string::npos) << out;
    // Without --container the name starts with quillcert-; the rest of it is left unchecked.
    EXPECT_NE(out.find("key:         Microsoft Enhanced Cryptographic Provider v1.0/quillcert-"),
              std::string::npos)
        << out;
    ASSERT_EQ(Quillcert("delete --store my --serial 00:80:01:fe", &out), 0) << out;
    EXPECT_EQ(Quillcert("show --serial 008001fe", &out), 6) << out;
}

// An SM2 key goes where the plug-in signs with it, unless told otherwise, and then with a warning.
TEST_F(QuillcertTool, PutsSm2KeysInOrven) {
    std::string out;
    ASSERT_EQ(Quillcert("import-pfx sm2.p12 --password-file pw.txt", &out), 0) << out;
    // The same command without --store puts the RSA file into MY, so the default store depends on
    // the key type.
    EXPECT_NE(out.find("into ORVEN"), std::string::npos) << out;
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    ASSERT_EQ(Quillcert("delete --store ORVEN --serial 0aff", &out), 0) << out;
    ASSERT_EQ(Quillcert("import-pfx sm2.p12 --store MY --password-file pw.txt", &out), 0) << out;
    EXPECT_NE(out.find("warning: an SM2 key in MY"), std::string::npos) << out;
    ASSERT_EQ(Quillcert("delete --store MY --serial 0aff", &out), 0) << out;
}
#else
// The fixture relies on popen, a POSIX shell and wait statuses, so it is not compiled for Windows.
// This stand-alone test keeps the suite's name there and reports itself as skipped.
TEST(QuillcertTool, RunByTheScenariosUnderWine) {
    GTEST_SKIP() << "the Windows quillcert runs in the scenario scripts through wine";
}
#endif

}  // namespace

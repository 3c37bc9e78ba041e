// quillcert on this layer: PKCS#12 files of both key types imported into a fresh user database
// show up in `list` with their keys attached, the keys sign through the providers, and every
// failure is a message and a non-zero exit, with the password never on the command line or in
// the output.
#include <cstdio>
#include <fstream>
#include <string>

#include "cert_fixtures.h"
#include "conformance.h"

namespace {

#ifndef _WIN32
std::string Dir() {
    return conformance::g_freshHome.path;
}

void WriteFile(const std::string& name, const void* data, size_t size) {
    std::ofstream(Dir() + "/" + name, std::ios::binary).write(static_cast<const char*>(data), size);
}

// Runs quillcert with the arguments; its exit status and everything it printed.
int Quillcert(const std::string& args, std::string* output, const std::string& input = "") {
    std::string command = "cd '" + Dir() + "' && " + QUILL_BINARY_DIR "/bin/quillcert " + args +
                          (input.empty() ? " </dev/null" : " <" + input) + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return -1;
    output->clear();
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QuillcertTool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (FILE* f = fopen(QUILL_BINARY_DIR "/bin/quillcert", "rb"))
            fclose(f);
        else
            FAIL() << "quillcert is not built in " QUILL_BINARY_DIR "/bin";
        WriteFile("rsa.p12", fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
        WriteFile("sm2.p12", fixtures::k_sm2_leaf_p12, sizeof fixtures::k_sm2_leaf_p12);
        WriteFile("ca.der", fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der);
        WriteFile("pw.txt", "quill\n", 6);
        WriteFile("wrong.txt", "quilt\n", 6);
    }
};

TEST_F(QuillcertTool, ImportsRsaAndSm2WithTheirKeys) {
    std::string out;
    ASSERT_EQ(Quillcert("import-pfx rsa.p12 --store MY --password-file pw.txt", &out), 0) << out;
    EXPECT_EQ(out.find("quill\n"), std::string::npos) << "the password is never printed";
    ASSERT_EQ(Quillcert("import-pfx sm2.p12 --store MY", &out, "pw.txt"), 0) << out;
    ASSERT_EQ(Quillcert("list --store MY", &out), 0) << out;
    EXPECT_EQ(out,
              "008001fe key=yes C=CN, O=Quill Bank, OU=Retail, CN=Alice\n"
              "0aff key=yes C=CN, O=Quill Bank, CN=Bob SM2\n");

    // The keys are where the certificates say: the SM2 one signs through the SM2 provider.
    HCERTSTORE store = CertOpenSystemStoreW(0, L"MY");
    ASSERT_NE(store, nullptr);
    int signedBy = 0;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        DWORD size = 0;
        ASSERT_TRUE(
            CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
        std::vector<BYTE> block(size);
        ASSERT_TRUE(
            CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size));
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName,
                                         PROV_RSA_FULL, 0));
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptGetUserKey(prov, info->dwKeySpec, &key));
        signedBy += key != 0;
        DWORD blobSize = 0;
        EXPECT_FALSE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &blobSize))
            << "the key in its final place is not exportable";
        CryptDestroyKey(key);
        CryptReleaseContext(prov, 0);
    }
    EXPECT_EQ(signedBy, 2);
    CertCloseStore(store, 0);

    ASSERT_EQ(Quillcert("delete --store MY --serial 0AFF", &out), 0) << out;
    ASSERT_EQ(Quillcert("list --store my", &out), 0) << out;
    EXPECT_EQ(out, "008001fe key=yes C=CN, O=Quill Bank, OU=Retail, CN=Alice\n");
    ASSERT_EQ(Quillcert("delete --store MY --serial 008001fe", &out), 0) << out;
}

TEST_F(QuillcertTool, MovesTheKeyWhereItIsAsked) {
    std::string out;
    ASSERT_EQ(Quillcert("import-pfx rsa.p12 --store ORVEN --container quill-moved --keyspec 2 "
                        "--password-file pw.txt",
                        &out),
              0)
        << out;
    EXPECT_NE(out.find("key=Microsoft Enhanced Cryptographic Provider v1.0/quill-moved/2"),
              std::string::npos)
        << out;
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, L"quill-moved", MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    ASSERT_EQ(Quillcert("delete --store ORVEN --serial 008001fe", &out), 0) << out;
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
    EXPECT_NE(out.find(" key=no C=CN, O=Quill Bank, CN=Quill Test CA\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one certificate: " << out;
}

TEST_F(QuillcertTool, FailuresExitNonZeroWithAMessage) {
    struct Case {
        const char* args;
        const char* input;
    } cases[] = {
        {"", ""},
        {"frobnicate", ""},
        {"list", ""},
        {"add --store Root missing.pem", ""},
        {"add --store Root pw.txt", ""},  // not a certificate
        {"import-pfx rsa.p12 --password-file wrong.txt", ""},
        {"import-pfx ca.der --password-file pw.txt", ""},
        {"import-pfx rsa.p12 --keyspec 3 --password-file pw.txt", ""},
        {"import-pfx rsa.p12 --password quill", ""},  // no password option on the command line
        {"delete --store MY --serial 01", ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_NE(Quillcert(c.args, &out, c.input), 0) << c.args;
        EXPECT_NE(out.find("quillcert"), std::string::npos) << c.args << ": " << out;
    }
    std::string out;
    Quillcert("import-pfx rsa.p12 --password-file wrong.txt", &out);
    EXPECT_NE(out.find("wrong password"), std::string::npos) << out;
}
#else
TEST(QuillcertTool, RunByTheScenariosUnderWine) {
    GTEST_SKIP() << "the Windows quillcert runs in the scenario scripts through wine";
}
#endif

}  // namespace

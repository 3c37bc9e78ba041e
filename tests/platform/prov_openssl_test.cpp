// Independent checks of the providers' signatures with the openssl command: what CryptSignHashW
// signs, openssl verifies against the exported public key; what openssl signs, the providers
// verify with CryptVerifySignatureW. Runs on the Linux build, where the openssl command is at hand.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

// OpenSSL before the Win32 headers, whose X509_NAME and friends are structure-type macros.
#ifndef _WIN32
#include <openssl/ecdsa.h>
#endif

#include "prov_support.h"

using namespace prov;

namespace {

#ifndef _WIN32

// One DER element: tag, definite length, content. Built here independently of the layer.
Bytes Der(BYTE tag, const Bytes& content) {
    // Tag and length come first, content last, so nested elements are built from the inside out,
    // as SubjectPublicKeyInfo does.
    Bytes out{tag};
    size_t size = content.size();
    // DER wants the shortest length form: one byte below 128, then 81 and one byte, then 82 and
    // two bytes. A content of 89 bytes gets 59, one of 200 gets 81 C8, one of 271 gets 82 01 0F.
    // Two length bytes reach 65535, so content must not be longer.
    if (size < 0x80) {
        out.push_back(static_cast<BYTE>(size));
    } else if (size < 0x100) {
        out.insert(out.end(), {0x81, static_cast<BYTE>(size)});
    } else {
        out.insert(out.end(), {0x82, static_cast<BYTE>(size >> 8), static_cast<BYTE>(size)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

class ProvOpenssl : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/quill-prov-openssl-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string Path(const char* name) const { return dir_ + "/" + name; }
    void Write(const char* name, const Bytes& data) const {
        // The stream is a temporary, destroyed at the end of the statement, so the data is flushed
        // and the file closed before an openssl process opens it.
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
    }
    // The text goes out byte for byte, with no newline or terminator added, since both sides must
    // hash the same bytes.
    void Write(const char* name, const std::string& text) const {
        Write(name, Bytes(text.begin(), text.end()));
    }
    // A file that can't be opened reads as empty; callers notice through their size checks.
    Bytes Read(const char* name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Runs an openssl command line in the work directory; true when it exits 0.
    bool Openssl(const std::string& arguments) const {
        // The cd lets arguments name files without a path, matching the names given to Write and
        // Read.
        std::string command = "cd '" + dir_ + "' && openssl " + arguments + " >/dev/null 2>&1";
        // Any non-zero exit counts as false, a mistyped option as much as a bad signature. A test
        // that expects false therefore needs a near-identical command that succeeds beside it.
        return std::system(command.c_str()) == 0;
    }

    // The DER SubjectPublicKeyInfo of a CERT_PUBLIC_KEY_INFO export.
    static Bytes SubjectPublicKeyInfo(HCRYPTPROV prov, DWORD spec, const Bytes& algorithm) {
        // The first call only asks for the size. The second fills the buffer, where the structure
        // is followed by the data its pointers refer to, so info is usable only while buffer
        // lives.
        DWORD size = 0;
        if (!CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, nullptr, &size))
            return {};
        Bytes buffer(size);
        auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buffer.data());
        if (!CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, info, &size))
            return {};
        // A BIT STRING's content starts with the number of unused bits in its last byte, here 0;
        // pbData comes without that byte.
        Bytes bits{0};
        bits.insert(bits.end(), info->PublicKey.pbData,
                    info->PublicKey.pbData + info->PublicKey.cbData);
        // For an SM2 key the 19 algorithm bytes become 21 and the 66 bit-string bytes become 68,
        // so the outer SEQUENCE holds 89 bytes and the whole is 91.
        return Der(0x30, Cat(Der(0x30, algorithm), Der(0x03, bits)));
    }

    std::string dir_;
};

// Content of the algorithm SEQUENCE only; SubjectPublicKeyInfo adds the tag and length around it.
const Bytes kRsaAlgorithm = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                             0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
const Bytes kSm2Algorithm = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                             0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
const std::string kData = "UD65001:00000011Hello world";

TEST_F(ProvOpenssl, OpensslVerifiesOurRsaSignatures) {
    Prov prov;
    ASSERT_TRUE(
        CryptAcquireContextW(prov.out(), nullptr, kEnhanced, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    Key pair;
    // The upper 16 bits of the flags are the key length: 0x0800 is 2048 bits, hence the 256-byte
    // signatures below.
    ASSERT_TRUE(CryptGenKey(prov.get(), AT_SIGNATURE, 0x08000000, pair.out()));
    Write("pub.der", SubjectPublicKeyInfo(prov.get(), AT_SIGNATURE, kRsaAlgorithm));
    Write("data", kData);
    struct Case {
        ALG_ID algId;
        const char* digest;
    } cases[] = {{CALG_MD5, "md5"}, {CALG_SHA1, "sha1"}, {CALG_SHA_256, "sha256"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        Bytes sig = Sign(prov.get(), c.algId, AT_SIGNATURE, kData);
        ASSERT_EQ(sig.size(), 256u);
        Write("sig", Bytes(sig.rbegin(), sig.rend()));  // most significant byte first
        std::string verify =
            std::string("dgst -") + c.digest + " -verify pub.der -keyform DER -signature sig data";
        EXPECT_TRUE(Openssl(verify));
        Write("sig", sig);  // as CryptoAPI gives it: not valid for openssl
        EXPECT_FALSE(Openssl(verify));
    }
}

TEST_F(ProvOpenssl, WeVerifyOpensslRsaSignatures) {
    ASSERT_TRUE(Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem"));
    // This writes the bare RSAPublicKey structure without the algorithm wrapper, which is the form
    // info.PublicKey takes.
    ASSERT_TRUE(Openssl("rsa -in key.pem -RSAPublicKey_out -outform DER -out rsapub.der"));
    Write("data", kData);
    ASSERT_TRUE(Openssl("dgst -sha1 -sign key.pem -out sig data"));
    Bytes rsaPublicKey = Read("rsapub.der"), sig = Read("sig");
    ASSERT_EQ(sig.size(), 256u);

    CERT_PUBLIC_KEY_INFO info{};
    BYTE params[] = {0x05, 0x00};
    info.Algorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RSA);
    info.Algorithm.Parameters = {sizeof params, params};
    info.PublicKey = {static_cast<DWORD>(rsaPublicKey.size()), rsaPublicKey.data(), 0};
    Prov prov;
    ASSERT_TRUE(
        CryptAcquireContextW(prov.out(), nullptr, kEnhanced, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    Key pub;
    ASSERT_TRUE(CryptImportPublicKeyInfo(prov.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &info,
                                         pub.out()));
    // openssl writes the most significant byte first, CryptoAPI expects the least significant
    // first.
    Bytes leastFirst(sig.rbegin(), sig.rend());
    EXPECT_EQ(Verify(prov.get(), CALG_SHA1, pub.get(), kData, leastFirst), 0u);
    EXPECT_EQ(Verify(prov.get(), CALG_SHA1, pub.get(), kData + ".", leastFirst),
              static_cast<DWORD>(NTE_BAD_SIGNATURE));
    // Key information without the NULL parameters, as Wine writes it, imports the same.
    info.Algorithm.Parameters = {0, nullptr};
    Key bare;
    ASSERT_TRUE(CryptImportPublicKeyInfo(prov.get(), X509_ASN_ENCODING, &info, bare.out()));
    EXPECT_EQ(Verify(prov.get(), CALG_SHA1, bare.get(), kData, leastFirst), 0u);
}

TEST_F(ProvOpenssl, OpensslVerifiesOurSm2Signatures) {
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.out(), nullptr, kSm2Provider, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    Key pair;
    // 0x0100 in the upper half asks for 256 bits; the low bit is CRYPT_EXPORTABLE.
    ASSERT_TRUE(CryptGenKey(prov.get(), kSm2Signature, 0x01000001, pair.out()));
    Write("pub.der", SubjectPublicKeyInfo(prov.get(), AT_SIGNATURE, kSm2Algorithm));
    Write("data", kData);
    for (int round = 0; round < 4; ++round) {  // r and s of varying lengths in DER
        Bytes raw = Sign(prov.get(), kSm3, AT_SIGNATURE, kData);
        ASSERT_EQ(raw.size(), 64u);
        ECDSA_SIG* sig = ECDSA_SIG_new();
        // The raw signature is r then s, 32 bytes each, least significant byte first.
        // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too.
        ECDSA_SIG_set0(sig, BN_lebin2bn(raw.data(), 32, nullptr),
                       BN_lebin2bn(raw.data() + 32, 32, nullptr));
        // A null pointer makes i2d_ECDSA_SIG allocate the output, which is why it is released with
        // OPENSSL_free.
        BYTE* der = nullptr;
        int size = i2d_ECDSA_SIG(sig, &der);
        ASSERT_GT(size, 0);
        Write("sig", Bytes(der, der + size));
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
        EXPECT_TRUE(
            Openssl("dgst -sm3 -verify pub.der -keyform DER -sigopt distid:1234567812345678 "
                    "-signature sig data"));
        // Z depends on the distinguishing identifier: another one does not verify.
        EXPECT_FALSE(
            Openssl("dgst -sm3 -verify pub.der -keyform DER -sigopt distid:1234567812345679 "
                    "-signature sig data"));
    }
}

TEST_F(ProvOpenssl, WeVerifyOpensslSm2Signatures) {
    ASSERT_TRUE(Openssl("genpkey -algorithm SM2 -out key.pem"));
    ASSERT_TRUE(Openssl("pkey -in key.pem -pubout -outform DER -out pub.der"));
    Write("data", kData);
    ASSERT_TRUE(Openssl("dgst -sm3 -sign key.pem -sigopt distid:1234567812345678 -out sig data"));
    Bytes spki = Read("pub.der"), der = Read("sig");
    ASSERT_EQ(spki.size(), 91u);  // ... BIT STRING { 00, 04 || X || Y }
    // The last 66 bytes are the unused-bits byte, the 04 and the 64 bytes of X and Y, so the bit
    // string's content starts at offset 25.
    ASSERT_EQ(spki[91 - 66], 0x00);

    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(sig, nullptr);
    Bytes raw(64);
    // Padding to 32 bytes keeps s at offset 32 even when r is a shorter number. The get0 pointers
    // still belong to sig, so it is freed only after both copies.
    BN_bn2lebinpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2lebinpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);

    BYTE params[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = const_cast<LPSTR>(szOID_ECC_PUBLIC_KEY);
    info.Algorithm.Parameters = {sizeof params, params};
    // Starts at offset 91 - 65 = 26, the 04 byte, past the unused-bits byte. It points into spki,
    // which must outlive the import.
    info.PublicKey = {65, spki.data() + spki.size() - 65, 0};
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.out(), nullptr, kSm2Provider, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    Key pub;
    ASSERT_TRUE(CryptImportPublicKeyInfo(prov.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &info,
                                         pub.out()));
    EXPECT_EQ(Verify(prov.get(), kSm3, pub.get(), kData, raw), 0u);
    EXPECT_EQ(Verify(prov.get(), kSm3, pub.get(), kData + ".", raw),
              static_cast<DWORD>(NTE_BAD_SIGNATURE));
}

#else

// A plain TEST, because the fixture class is compiled only in the other branch; the suite then
// reports a skip here instead of vanishing.
TEST(ProvOpenssl, LinuxOnly) {
    GTEST_SKIP() << "the openssl cross-checks run on the Linux build";
}

#endif

}  // namespace

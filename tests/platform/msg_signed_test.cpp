// Signed messages: CryptSignMessage through the signer certificate's own key container and
// CryptVerifyMessageSignature, for the four signature algorithms the engine passes; the size-query
// protocol; bad signatures; hostile messages (every truncation, every byte flipped); and, on
// Linux, the openssl command accepting our messages and we accepting its.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cert_fixtures.h"
#include "conformance.h"

namespace {

using Bytes = std::vector<BYTE>;

const char kContent[] = "Pay 100.00 to account 6222 0200 1234 5678";

// A PKCS#12 fixture imported into a memory store, its key in a container of its own that the
// fixture removes again.
class Signer {
  public:
    Signer(const unsigned char* pfx, size_t size) {
        CRYPT_DATA_BLOB blob = {static_cast<DWORD>(size), const_cast<BYTE*>(pfx)};
        m_store = PFXImportCertStore(&blob, L"quill", CRYPT_EXPORTABLE);
        PCCERT_CONTEXT c = nullptr;
        while (m_store != nullptr && (c = CertEnumCertificatesInStore(m_store, c)) != nullptr) {
            DWORD n = 0;
            if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) {
                m_info.resize(n);
                CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, m_info.data(), &n);
                m_cert = CertDuplicateCertificateContext(c);
                auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(m_info.data());
                if (info->dwKeySpec != AT_KEYEXCHANGE && info->dwKeySpec != AT_SIGNATURE) {
                    // Wine 8 records a key spec of 3; the key is the exchange key.
                    info->dwKeySpec = AT_KEYEXCHANGE;
                    CertSetCertificateContextProperty(m_cert, CERT_KEY_PROV_INFO_PROP_ID, 0, info);
                }
            }
        }
    }
    ~Signer() {
        if (!m_info.empty()) {
            const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(m_info.data());
            HCRYPTPROV gone = 0;
            CryptAcquireContextW(&gone, info->pwszContainerName, info->pwszProvName,
                                 info->dwProvType, CRYPT_DELETEKEYSET);
        }
        CertFreeCertificateContext(m_cert);
        CertCloseStore(m_store, 0);
    }
    PCCERT_CONTEXT cert() const { return m_cert; }

  private:
    HCERTSTORE m_store = nullptr;
    PCCERT_CONTEXT m_cert = nullptr;
    Bytes m_info;
};

CRYPT_SIGN_MESSAGE_PARA SignPara(PCCERT_CONTEXT* cert, const char* oid) {
    CRYPT_SIGN_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = *cert;
    para.HashAlgorithm.pszObjId = const_cast<LPSTR>(oid);
    para.cMsgCert = 1;
    para.rgpMsgCert = cert;
    return para;
}

// The engine's two calls: size, then the message.
Bytes Sign(PCCERT_CONTEXT cert, const char* oid, const std::string& content) {
    CRYPT_SIGN_MESSAGE_PARA para = SignPara(&cert, oid);
    const BYTE* items[] = {reinterpret_cast<const BYTE*>(content.data())};
    DWORD sizes[] = {static_cast<DWORD>(content.size())};
    DWORD size = 0;
    if (!CryptSignMessage(&para, FALSE, 1, items, sizes, nullptr, &size))
        return {};
    Bytes out(size);
    if (!CryptSignMessage(&para, FALSE, 1, items, sizes, out.data(), &size))
        return {};
    EXPECT_LE(size, out.size());
    out.resize(size);
    return out;
}

CRYPT_VERIFY_MESSAGE_PARA VerifyPara() {
    CRYPT_VERIFY_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    return para;
}

// Verifies as the engine does; the content, or false with the last error.
bool Verify(const Bytes& message, std::string* content, PCCERT_CONTEXT* signer = nullptr) {
    CRYPT_VERIFY_MESSAGE_PARA para = VerifyPara();
    DWORD size = 0;
    if (!CryptVerifyMessageSignature(&para, 0, message.data(), static_cast<DWORD>(message.size()),
                                     nullptr, &size, nullptr))
        return false;
    Bytes out(size + 1, 0);
    if (!CryptVerifyMessageSignature(&para, 0, message.data(), static_cast<DWORD>(message.size()),
                                     out.data(), &size, signer))
        return false;
    content->assign(reinterpret_cast<char*>(out.data()), size);
    return true;
}

struct Algorithm {
    const char* oid;
    bool sm2;
    bool enhancedProviderRefuses;  // Windows' (and Wine's) PROV_RSA_FULL provider has no SHA-256
};
const Algorithm kAlgorithms[] = {
    {"1.2.840.113549.2.5", false, false},    // MD5
    {"1.2.840.113549.1.1.5", false, false},  // SHA-1 with RSA
    {"1.2.840.113549.1.1.11", false, true},  // SHA-256 with RSA
    {"1.2.156.10197.1.501", true, false},    // SM3 with SM2
};

TEST(SignedMessage, SignsAndVerifiesWithEachAlgorithm) {
    Signer rsa(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
    ASSERT_NE(rsa.cert(), nullptr) << std::hex << static_cast<unsigned>(GetLastError());
    for (const Algorithm& a : kAlgorithms) {
        if (a.sm2 && conformance::UnderWine()) {
            printf("skipped under Wine, which has no SM2: %s\n", a.oid);
            continue;
        }
        Signer sm2(fixtures::k_sm2_leaf_p12, a.sm2 ? sizeof fixtures::k_sm2_leaf_p12 : 0);
        PCCERT_CONTEXT cert = a.sm2 ? sm2.cert() : rsa.cert();
        ASSERT_NE(cert, nullptr) << a.oid;
        Bytes message = Sign(cert, a.oid, kContent);
        if (a.enhancedProviderRefuses && conformance::UnderWine()) {
            // This layer's provider hashes with SHA-256 too (platform/posix/README.md).
            EXPECT_TRUE(message.empty());
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
            continue;
        }
        ASSERT_FALSE(message.empty())
            << a.oid << " " << std::hex << static_cast<unsigned>(GetLastError());
        std::string content;
        PCCERT_CONTEXT signer = nullptr;
        ASSERT_TRUE(Verify(message, &content, &signer))
            << a.oid << " " << std::hex << static_cast<unsigned>(GetLastError());
        EXPECT_EQ(content, kContent) << a.oid;
        ASSERT_NE(signer, nullptr);
        EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, signer->pCertInfo, cert->pCertInfo))
            << a.oid;
        CertFreeCertificateContext(signer);
    }
}

TEST(SignedMessage, SizeQueryProtocolOfTheContent) {
    Signer rsa(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
    ASSERT_NE(rsa.cert(), nullptr);
    Bytes message = Sign(rsa.cert(), "1.2.840.113549.1.1.5", kContent);
    ASSERT_FALSE(message.empty());
    CRYPT_VERIFY_MESSAGE_PARA para = VerifyPara();
    DWORD size = 0;
    ASSERT_TRUE(CryptVerifyMessageSignature(
        &para, 0, message.data(), static_cast<DWORD>(message.size()), nullptr, &size, nullptr));
    EXPECT_EQ(size, sizeof kContent - 1);
    BYTE small[4];
    DWORD smallSize = sizeof small;
    EXPECT_FALSE(CryptVerifyMessageSignature(
        &para, 0, message.data(), static_cast<DWORD>(message.size()), small, &smallSize, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    if (!conformance::UnderWine()) {  // Wine 8 does not tell the size needed here
        EXPECT_EQ(smallSize, sizeof kContent - 1);
    }

    // The message's own size protocol: too small a buffer is refused with the size needed.
    PCCERT_CONTEXT cert = rsa.cert();
    CRYPT_SIGN_MESSAGE_PARA sign = SignPara(&cert, "1.2.840.113549.1.1.5");
    const BYTE* items[] = {reinterpret_cast<const BYTE*>(kContent)};
    DWORD sizes[] = {sizeof kContent - 1};
    Bytes tooSmall(16);
    DWORD n = static_cast<DWORD>(tooSmall.size());
    EXPECT_FALSE(CryptSignMessage(&sign, FALSE, 1, items, sizes, tooSmall.data(), &n));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_GE(n, message.size());
}

TEST(SignedMessage, ContentWithZeroBytesComesBackWhole) {
    Signer rsa(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
    ASSERT_NE(rsa.cert(), nullptr);
    std::string data("A\0B\0C", 5);
    Bytes message = Sign(rsa.cert(), "1.2.840.113549.1.1.5", data);
    std::string content;
    ASSERT_TRUE(Verify(message, &content));
    EXPECT_EQ(content, data);
}

TEST(SignedMessage, RefusesWhatItCannotSign) {
    Signer rsa(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
    ASSERT_NE(rsa.cert(), nullptr);
    EXPECT_TRUE(Sign(rsa.cert(), "1.2.3.4", kContent).empty()) << "unknown algorithm";
    // A certificate without a key container cannot sign.
    PCCERT_CONTEXT bare = CertCreateCertificateContext(X509_ASN_ENCODING, fixtures::k_rsa_ca_der,
                                                       sizeof fixtures::k_rsa_ca_der);
    ASSERT_NE(bare, nullptr);
    EXPECT_TRUE(Sign(bare, "1.2.840.113549.1.1.5", kContent).empty());
    CertFreeCertificateContext(bare);
}

// One DER element (definite lengths, as both builds write them): tag, content, whole encoding.
struct Der {
    BYTE tag = 0;
    Bytes content;
    Bytes whole;
};

// The elements of a constructed element's content, in order; empty when one is malformed.
std::vector<Der> Children(const Bytes& content) {
    std::vector<Der> out;
    size_t at = 0;
    while (at < content.size()) {
        if (content.size() - at < 2)
            return {};
        size_t length = content[at + 1], header = 2;
        if (length & 0x80) {
            const size_t count = length & 0x7F;
            if (count == 0 || count > 3 || content.size() - at < 2 + count)
                return {};
            length = 0;
            for (size_t i = 0; i < count; ++i)
                length = (length << 8) | content[at + 2 + i];
            header += count;
        }
        if (content.size() - at - header < length)
            return {};
        Der e;
        e.tag = content[at];
        e.content.assign(content.begin() + at + header, content.begin() + at + header + length);
        e.whole.assign(content.begin() + at, content.begin() + at + header + length);
        out.push_back(e);
        at += header + length;
    }
    return out;
}

std::string HexOf(const Bytes& bytes) {
    std::string text;
    char digits[3];
    for (BYTE b : bytes) {
        snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// The algorithm identifiers of a one-signer message: the digestAlgorithms SET's content, the
// signer's digestAlgorithm and its digestEncryptionAlgorithm, each as hexadecimal DER.
struct MessageAlgorithms {
    std::string digestAlgorithms, digest, signature;
};

bool ReadAlgorithms(const Bytes& message, MessageAlgorithms* out) {
    std::vector<Der> top = Children(message);
    if (top.size() != 1)
        return false;
    std::vector<Der> info = Children(top[0].content);  // OID, [0]
    if (info.size() != 2)
        return false;
    std::vector<Der> explicitSd = Children(info[1].content);
    if (explicitSd.size() != 1)
        return false;
    std::vector<Der> sd = Children(explicitSd[0].content);  // version, SET, encap, [0], SET
    if (sd.size() < 4 || sd[1].tag != 0x31 || sd.back().tag != 0x31)
        return false;
    std::vector<Der> signers = Children(sd.back().content);
    if (signers.size() != 1)
        return false;
    std::vector<Der> signer = Children(signers[0].content);  // version, sid, digest, sig alg, sig
    if (signer.size() != 5)
        return false;
    out->digestAlgorithms = HexOf(sd[1].content);
    out->digest = HexOf(signer[2].whole);
    out->signature = HexOf(signer[3].whole);
    return true;
}

// The AlgorithmIdentifier of a certificate's public key, as hexadecimal DER.
std::string KeyAlgorithmOf(PCCERT_CONTEXT cert) {
    std::vector<Der> top =
        Children(Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
    std::vector<Der> parts = top.size() == 1 ? Children(top[0].content) : std::vector<Der>();
    std::vector<Der> tbs = parts.empty() ? std::vector<Der>() : Children(parts[0].content);
    // The subjectPublicKeyInfo: the SEQUENCE of an AlgorithmIdentifier and a BIT STRING.
    for (const Der& field : tbs) {
        std::vector<Der> spki = field.tag == 0x30 ? Children(field.content) : std::vector<Der>();
        if (spki.size() == 2 && spki[0].tag == 0x30 && spki[1].tag == 0x03)
            return HexOf(spki[0].whole);
    }
    return std::string();
}

// The algorithm identifiers are those Windows' CryptSignMessage writes, as Wine shows them: the
// hash algorithm as the caller named it, with NULL parameters, as digestAlgorithm (in the SET
// and in the signer), and the signer certificate's key algorithm as digestEncryptionAlgorithm.
TEST(SignedMessage, AlgorithmIdentifiersAsWindowsWritesThem) {
    struct Row {
        const char* oid;
        const char* digestHex;
        bool sm2;
        bool underWine;
    } rows[] = {
        {"1.2.840.113549.1.1.5", "300d06092a864886f70d0101050500", false, true},
        {"1.2.840.113549.2.5", "300c06082a864886f70d02050500", false, true},
        {"1.3.14.3.2.26", "300906052b0e03021a0500", false, true},
        {"1.2.840.113549.1.1.11", "300d06092a864886f70d01010b0500", false, false},
        {"1.2.156.10197.1.501", "300c06082a811ccf550183750500", true, false},
    };
    Signer rsa(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
    ASSERT_NE(rsa.cert(), nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.oid);
        if (!row.underWine && conformance::UnderWine())
            continue;  // no SHA-256 on Wine's Enhanced provider, no SM2
        Signer sm2(fixtures::k_sm2_leaf_p12, row.sm2 ? sizeof fixtures::k_sm2_leaf_p12 : 0);
        PCCERT_CONTEXT cert = row.sm2 ? sm2.cert() : rsa.cert();
        ASSERT_NE(cert, nullptr);
        Bytes message = Sign(cert, row.oid, kContent);
        ASSERT_FALSE(message.empty()) << std::hex << static_cast<unsigned>(GetLastError());
        MessageAlgorithms found;
        ASSERT_TRUE(ReadAlgorithms(message, &found));
        EXPECT_EQ(found.digestAlgorithms, row.digestHex);
        EXPECT_EQ(found.digest, row.digestHex);
        const std::string keyAlgorithm = KeyAlgorithmOf(cert);
        EXPECT_EQ(found.signature, keyAlgorithm);
        if (!row.sm2)
            EXPECT_EQ(keyAlgorithm, "300d06092a864886f70d0101010500");  // rsaEncryption, NULL
        else  // id-ecPublicKey with the SM2 curve
            EXPECT_EQ(keyAlgorithm, "301306072a8648ce3d020106082a811ccf5501822d");
        // Still taken back by the layer that wrote it.
        std::string content;
        EXPECT_TRUE(Verify(message, &content));
        EXPECT_EQ(content, kContent);
    }
}

// Offset of the last occurrence of needle in haystack.
size_t FindLast(const Bytes& haystack, const std::string& needle) {
    for (size_t i = haystack.size() - needle.size() + 1; i-- > 0;)
        if (memcmp(haystack.data() + i, needle.data(), needle.size()) == 0)
            return i;
    return std::string::npos;
}

TEST(SignedMessage, BadSignatureIsNteBadSignature) {
    Signer rsa(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
    ASSERT_NE(rsa.cert(), nullptr);
    Bytes message = Sign(rsa.cert(), "1.2.840.113549.1.1.5", kContent);
    ASSERT_FALSE(message.empty());
    std::string content;
    // The good message first: a bad one of the same size right after it is still checked.
    ASSERT_TRUE(Verify(message, &content));
    Bytes badSignature = message;
    badSignature.back() ^= 0x01;  // the signature is the last field
    EXPECT_FALSE(Verify(badSignature, &content));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
    Bytes badContent = message;
    size_t at = FindLast(badContent, "100.00");
    ASSERT_NE(at, std::string::npos);
    badContent[at] = '9';
    EXPECT_FALSE(Verify(badContent, &content));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
    // The size query of a bad message fails, and so does the call that fetches its content.
    CRYPT_VERIFY_MESSAGE_PARA para = VerifyPara();
    Bytes out(message.size());
    DWORD size = static_cast<DWORD>(out.size());
    EXPECT_FALSE(CryptVerifyMessageSignature(&para, 0, badContent.data(),
                                             static_cast<DWORD>(badContent.size()), out.data(),
                                             &size, nullptr));
    EXPECT_TRUE(Verify(message, &content));
}

// The errors Windows gives, each leaving the content size at 0: no signer certificate in the
// message, no message at all, a signature that does not verify.
TEST(SignedMessage, FailuresLeaveNoContentSize) {
    Signer rsa(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
    ASSERT_NE(rsa.cert(), nullptr);
    PCCERT_CONTEXT cert = rsa.cert();
    CRYPT_SIGN_MESSAGE_PARA sign = SignPara(&cert, "1.2.840.113549.1.1.5");
    sign.cMsgCert = 0;
    const BYTE* items[] = {reinterpret_cast<const BYTE*>(kContent)};
    DWORD sizes[] = {static_cast<DWORD>(std::strlen(kContent))};
    DWORD size = 0;
    ASSERT_TRUE(CryptSignMessage(&sign, FALSE, 1, items, sizes, nullptr, &size));
    Bytes noCerts(size);
    ASSERT_TRUE(CryptSignMessage(&sign, FALSE, 1, items, sizes, noCerts.data(), &size));
    noCerts.resize(size);
    Bytes badSignature = Sign(rsa.cert(), "1.2.840.113549.1.1.5", kContent);
    ASSERT_FALSE(badSignature.empty());
    badSignature.back() ^= 0x01;
    const BYTE none[1] = {0x30};
    const struct {
        const char* what;
        const BYTE* data;
        DWORD size;
        DWORD error;
    } cases[] = {
        {"no signer certificate", noCerts.data(), static_cast<DWORD>(noCerts.size()),
         static_cast<DWORD>(CRYPT_E_NOT_FOUND)},
        {"empty input", none, 0, static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"bad signature", badSignature.data(), static_cast<DWORD>(badSignature.size()),
         static_cast<DWORD>(NTE_BAD_SIGNATURE)},
    };
    CRYPT_VERIFY_MESSAGE_PARA para = VerifyPara();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(64);
        DWORD decoded = static_cast<DWORD>(out.size());
        PCCERT_CONTEXT signer = reinterpret_cast<PCCERT_CONTEXT>(&decoded);
        EXPECT_FALSE(
            CryptVerifyMessageSignature(&para, 0, c.data, c.size, out.data(), &decoded, &signer));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(decoded, 0u);
        EXPECT_EQ(signer, nullptr);
    }
}

TEST(SignedMessage, HostileMessagesFailCleanly) {
    SKIP_ON_WINE("a robustness check of our own DER reader");
    Signer rsa(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
    ASSERT_NE(rsa.cert(), nullptr);
    Bytes message = Sign(rsa.cert(), "1.2.840.113549.1.1.5", kContent);
    ASSERT_FALSE(message.empty());
    std::string content;
    for (size_t cut = 0; cut < message.size(); ++cut) {
        Bytes truncated(message.begin(), message.begin() + cut);
        EXPECT_FALSE(Verify(truncated, &content)) << "cut at " << cut;
    }
    // Every byte flipped: never a crash or an over-read (the sanitizer build watches), and a
    // message that still verifies must still give the signed content.
    for (size_t i = 0; i < message.size(); ++i) {
        for (BYTE mask : {BYTE{0xFF}, BYTE{0x80}, BYTE{0x01}}) {
            Bytes mutated = message;
            mutated[i] ^= mask;
            PCCERT_CONTEXT signer = nullptr;
            if (Verify(mutated, &content, &signer)) {
                EXPECT_EQ(content, kContent) << "byte " << i;
                CertFreeCertificateContext(signer);
            }
        }
    }
    // Indefinite lengths nested far deeper than any message: refused, without exhausting the stack.
    Bytes deep;
    for (int i = 0; i < 100000; ++i)
        deep.insert(deep.end(), {0x30, 0x80});
    EXPECT_FALSE(Verify(deep, &content));
    // Lengths that claim more than there is.
    Bytes lying = message;
    lying[1] = 0x84;
    EXPECT_FALSE(Verify(lying, &content));
}

TEST(SignedMessage, OtherMessageTypesAreRefused) {
    // ContentInfo { data, [0] OCTET STRING "x" }
    Bytes data = {0x30, 0x10, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                  0x0D, 0x01, 0x07, 0x01, 0xA0, 0x03, 0x04, 0x01, 'x'};
    std::string content;
    EXPECT_FALSE(Verify(data, &content));
    Bytes empty;
    EXPECT_FALSE(Verify(empty, &content));
}

#ifndef _WIN32
std::string Dir() {
    return conformance::g_freshHome.path;
}

void WriteFile(const std::string& path, const void* data, size_t size) {
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), size);
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int Shell(const std::string& command) {
    return std::system(("(" + command + ") 2>/dev/null").c_str());
}

// The fixture leaf's certificate and key as PEM files for the openssl command.
void WriteSignerFiles() {
    WriteFile(Dir() + "/leaf.p12", fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
    WriteFile(Dir() + "/ca.der", fixtures::k_rsa_ca_der, sizeof fixtures::k_rsa_ca_der);
    ASSERT_EQ(Shell("cd '" + Dir() +
                    "' && openssl pkcs12 -in leaf.p12 -passin pass:quill -nodes -nocerts -out "
                    "leaf.key && openssl pkcs12 -in leaf.p12 -passin pass:quill -nokeys -clcerts "
                    "-out leaf.pem && openssl x509 -inform DER -in ca.der -out ca.pem"),
              0);
}

TEST(SignedMessageOpenssl, OpensslAcceptsOurMessages) {
    Signer rsa(fixtures::k_rsa_leaf_p12, sizeof fixtures::k_rsa_leaf_p12);
    ASSERT_NE(rsa.cert(), nullptr);
    WriteSignerFiles();
    for (const Algorithm& a : kAlgorithms) {
        if (a.sm2)
            continue;  // OpenSSL 3.0's CMS code does not check SM2 signers
        Bytes message = Sign(rsa.cert(), a.oid, kContent);
        ASSERT_FALSE(message.empty()) << a.oid;
        WriteFile(Dir() + "/msg.p7", message.data(), message.size());
        EXPECT_EQ(Shell("cd '" + Dir() +
                        "' && openssl cms -verify -noverify -inform DER -in msg.p7 -out out.txt"),
                  0)
            << a.oid;
        Bytes out = ReadFile(Dir() + "/out.txt");
        EXPECT_EQ(std::string(out.begin(), out.end()), kContent) << a.oid;
        // With the chain checked against the CA as well.
        EXPECT_EQ(Shell("cd '" + Dir() +
                        "' && openssl cms -verify -CAfile ca.pem -purpose any -inform DER "
                        "-in msg.p7 -out /dev/null"),
                  0)
            << a.oid;
    }
}

// OpenSSL 3.0's CMS code does not check SM2 signers, so the SM2 signature of our message is
// checked on its own: the last OCTET STRING of the message, over the content, with SM3 and the
// default distinguishing id.
TEST(SignedMessageOpenssl, Sm2SignatureChecksWithOpensslDgst) {
    Signer sm2(fixtures::k_sm2_leaf_p12, sizeof fixtures::k_sm2_leaf_p12);
    ASSERT_NE(sm2.cert(), nullptr);
    Bytes message = Sign(sm2.cert(), "1.2.156.10197.1.501", kContent);
    ASSERT_FALSE(message.empty());
    WriteFile(Dir() + "/sm2.p7", message.data(), message.size());
    WriteFile(Dir() + "/content.txt", kContent, sizeof kContent - 1);
    WriteFile(Dir() + "/sm2.der", sm2.cert()->pbCertEncoded, sm2.cert()->cbCertEncoded);
    EXPECT_EQ(Shell("cd '" + Dir() +
                    "' && off=$(openssl asn1parse -inform DER -in sm2.p7 | grep 'OCTET STRING'"
                    " | tail -1 | cut -d: -f1 | tr -d ' ')"
                    " && openssl asn1parse -inform DER -in sm2.p7 -strparse $off -out sig.der "
                    "-noout && openssl x509 -inform DER -in sm2.der -pubkey -noout > sm2pub.pem"
                    " && openssl dgst -sm3 -verify sm2pub.pem -sigopt distid:1234567812345678"
                    " -signature sig.der content.txt"),
              0);
}

TEST(SignedMessageOpenssl, WeAcceptOpensslMessages) {
    WriteSignerFiles();
    WriteFile(Dir() + "/content.txt", kContent, sizeof kContent - 1);
    const char* commands[] = {
        "openssl cms -sign -nodetach -noattr -md sha1 -binary -in content.txt -signer leaf.pem "
        "-inkey leaf.key -outform DER -out made.p7",
        "openssl cms -sign -nodetach -noattr -md sha256 -binary -in content.txt -signer leaf.pem "
        "-inkey leaf.key -outform DER -out made.p7",
        // With signed attributes: the signature covers them, and they carry the digest.
        "openssl cms -sign -nodetach -md sha256 -binary -in content.txt -signer leaf.pem "
        "-inkey leaf.key -outform DER -out made.p7",
        "openssl smime -sign -nodetach -binary -in content.txt -signer leaf.pem -inkey leaf.key "
        "-outform DER -out made.p7",
        // Streamed: BER indefinite lengths, the content in pieces of a constructed OCTET STRING.
        "openssl cms -sign -nodetach -noattr -md sha1 -binary -stream -in content.txt "
        "-signer leaf.pem -inkey leaf.key -outform DER -out made.p7",
    };
    for (const char* command : commands) {
        ASSERT_EQ(Shell("cd '" + Dir() + "' && " + command), 0) << command;
        Bytes message = ReadFile(Dir() + "/made.p7");
        std::string content;
        PCCERT_CONTEXT signer = nullptr;
        ASSERT_TRUE(Verify(message, &content, &signer))
            << command << " " << std::hex << static_cast<unsigned>(GetLastError());
        EXPECT_EQ(content, kContent);
        char subject[128];
        CertNameToStrA(X509_ASN_ENCODING, &signer->pCertInfo->Subject, CERT_X500_NAME_STR, subject,
                       sizeof subject);
        EXPECT_STREQ(subject, "C=CN, O=Quill Bank, OU=Retail, CN=Alice");
        CertFreeCertificateContext(signer);
    }
}
#endif

}  // namespace

// RSA keys of the Enhanced provider: sizes and specs, PUBLICKEYBLOB and PRIVATEKEYBLOB, public
// keys as CERT_PUBLIC_KEY_INFO both ways, and certificates kept with key pairs.
#include <cstring>

#include "prov_support.h"

using namespace prov;

namespace {

// Generates RSA pairs, moves them between contexts as blobs and as CERT_PUBLIC_KEY_INFO, and
// checks sizes, raw bytes and errors on the way. Keys that need no storage live in the
// verification context of the ProvKeys fixture, while tests of stored keys create a container and
// delete it at the end. To show that something was stored, a test closes the container and reads
// it through a new context, comparing public key blobs to recognise a pair. The last two tests
// attach a certificate to a stored pair and check that it is kept and that it protects the pair
// from being replaced.
std::wstring Name(const char* name) {
    return ContainerName("keys", name);
}

// Copies the four bytes with memcpy because a field in a byte array need not be aligned for a
// DWORD. The value comes out in the byte order of the machine, and the constants compared with it
// assume the lowest byte first. The caller has to make sure that offset + 4 lies within the blob.
DWORD At(const Bytes& blob, size_t offset) {
    DWORD value = 0;
    std::memcpy(&value, blob.data() + offset, sizeof value);
    return value;
}

// A verification context has no container to keep keys in, so pairs generated in it leave nothing
// behind for a test to delete.
class ProvKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(CryptAcquireContextW(verify_.out(), nullptr, kEnhanced, PROV_RSA_FULL,
                                         CRYPT_VERIFYCONTEXT));
    }
    Prov verify_;
};

TEST_F(ProvKeys, SizesSpecsAndThePublicKeyBlob) {
    // The upper 16 bits of flags are the key length and the lowest bit is CRYPT_EXPORTABLE:
    // 0x08000001 asks for 0x0800 = 2048 bits, exportable, and 0x03000000 for 768 bits, not
    // exportable. algId may be an AT_ spec or a CALG_ id, but the key reports a CALG_ id in both
    // cases.
    struct Case {
        ALG_ID algId;
        DWORD flags;
        DWORD bits;
        ALG_ID reported;
    } cases[] = {
        {AT_KEYEXCHANGE, 0, 1024, CALG_RSA_KEYX},  // the default size
        {AT_SIGNATURE, 0x02000000, 512, CALG_RSA_SIGN},
        {CALG_RSA_SIGN, 0x04000001, 1024, CALG_RSA_SIGN},
        {AT_KEYEXCHANGE, 0x08000001, 2048, CALG_RSA_KEYX},
        {CALG_RSA_KEYX, 0x03000000, 768, CALG_RSA_KEYX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        Key key;
        ASSERT_TRUE(CryptGenKey(verify_.get(), c.algId, c.flags, key.out()));
        EXPECT_EQ(KeyDword(key.get(), KP_KEYLEN), c.bits);
        EXPECT_EQ(KeyDword(key.get(), KP_ALGID), c.reported);

        Bytes blob = ExportBlob(key.get(), PUBLICKEYBLOB);
        // The header takes 8 bytes, RSAPUBKEY 12 and the modulus one byte for 8 bits, so a
        // 1024-bit key gives 8 + 12 + 128 = 148.
        ASSERT_EQ(blob.size(), sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + c.bits / 8);
        EXPECT_EQ(blob[0], PUBLICKEYBLOB);
        EXPECT_EQ(blob[1], CUR_BLOB_VERSION);
        // Offset 4 is the algorithm in the BLOBHEADER. Offsets 8, 12 and 16 are the magic, the bit
        // length and the public exponent of RSAPUBKEY, and the modulus starts at 20.
        EXPECT_EQ(At(blob, 4), c.reported);
        EXPECT_EQ(At(blob, 8), 0x31415352u);  // "RSA1"
        EXPECT_EQ(At(blob, 12), c.bits);
        EXPECT_EQ(At(blob, 16), 65537u);
        // The last byte is the most significant one. Its top bit has to be set, or the modulus
        // would have fewer bits than the blob claims.
        EXPECT_EQ(blob.back() & 0x80, 0x80) << "modulus, least significant byte first";
        EXPECT_EQ(blob[20] & 1, 1) << "an RSA modulus is odd";
    }
}

// Two kinds of refusal: an algorithm this provider makes no key pair for gives NTE_BAD_ALGID, and
// a length outside its range gives NTE_BAD_DATA.
TEST_F(ProvKeys, RefusedGenerations) {
    Key key;
    EXPECT_EQ(FailureOf(CryptGenKey(verify_.get(), CALG_SHA1, 0, key.out())),
              static_cast<DWORD>(NTE_BAD_ALGID));
    EXPECT_EQ(FailureOf(CryptGenKey(verify_.get(), 0xBE00, 0x01000001, key.out())),
              static_cast<DWORD>(NTE_BAD_ALGID))
        << "SM2 belongs to the SM2 provider only";
    // The length is again the upper half of the flags: 0x00800000 gives 0x0080 = 128 and, in the
    // next call, 0x40080000 gives 0x4008 = 16392.
    EXPECT_EQ(FailureOf(CryptGenKey(verify_.get(), AT_SIGNATURE, 0x00800000, key.out())),
              static_cast<DWORD>(NTE_BAD_DATA))
        << "128 bits";
    EXPECT_EQ(FailureOf(CryptGenKey(verify_.get(), AT_SIGNATURE, 0x40080000, key.out())),
              static_cast<DWORD>(NTE_BAD_DATA))
        << "16392 bits";
}

// The two keys are generated alike except for CRYPT_EXPORTABLE, so the flag given at generation
// decides whether the private half may leave the provider.
TEST_F(ProvKeys, PrivateKeyBlobOnlyWhenExportable) {
    Key locked;
    ASSERT_TRUE(CryptGenKey(verify_.get(), AT_SIGNATURE, 0x02000000, locked.out()));
    DWORD size = 0;
    // The null buffer makes this a size query, and even that is refused for a locked key.
    EXPECT_EQ(FailureOf(CryptExportKey(locked.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size)),
              static_cast<DWORD>(NTE_BAD_KEY_STATE));
    Key open;
    ASSERT_TRUE(
        CryptGenKey(verify_.get(), AT_SIGNATURE, 0x02000000 | CRYPT_EXPORTABLE, open.out()));
    Bytes blob = ExportBlob(open.get(), PRIVATEKEYBLOB);
    // RSA2: header, RSAPUBKEY, modulus, five halves, private exponent.
    ASSERT_EQ(blob.size(), 8u + 12u + 64u + 5u * 32u + 64u);
    EXPECT_EQ(blob[0], PRIVATEKEYBLOB);
    EXPECT_EQ(At(blob, 8), 0x32415352u);  // "RSA2"
}

// The pair is generated outside any container and imported into a new one, which is then closed
// and opened again. The stored pair must have the same public key, must sign so that the original
// key verifies, and must not give its private half away again.
TEST_F(ProvKeys, PrivateKeyBlobMovesAKeyIntoAContainer) {
    Key original;
    ASSERT_TRUE(
        CryptGenKey(verify_.get(), AT_SIGNATURE, 0x02000000 | CRYPT_EXPORTABLE, original.out()));
    Bytes privateBlob = ExportBlob(original.get(), PRIVATEKEYBLOB);
    Bytes publicBlob = ExportBlob(original.get(), PUBLICKEYBLOB);
    ASSERT_FALSE(privateBlob.empty());

    const std::wstring name = Name("imported");
    {
        Prov prov;
        ASSERT_TRUE(FreshContainer(&prov, name));
        Key imported;
        // The first 0 says that the blob is not encrypted under another key. The second gives no
        // flags, so the imported key is not exportable although the original was.
        ASSERT_TRUE(CryptImportKey(prov.get(), privateBlob.data(),
                                   static_cast<DWORD>(privateBlob.size()), 0, 0, imported.out()));
    }
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.out(), name.c_str(), kEnhanced, PROV_RSA_FULL, 0));
    Key stored;
    ASSERT_TRUE(CryptGetUserKey(prov.get(), AT_SIGNATURE, stored.out()))
        << "an RSA_SIGN blob lands in the signature slot";
    EXPECT_EQ(ExportBlob(stored.get(), PUBLICKEYBLOB), publicBlob);
    DWORD size = 0;
    EXPECT_FALSE(CryptExportKey(stored.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size))
        << "imported without CRYPT_EXPORTABLE";

    // The stored pair signs; the original public key verifies.
    Bytes signature = Sign(prov.get(), CALG_SHA1, AT_SIGNATURE, "moved");
    // A 512-bit key gives signatures of 512 / 8 = 64 bytes.
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_EQ(Verify(verify_.get(), CALG_SHA1, original.get(), "moved", signature), 0u);
    prov.reset();
    DeleteContainer(name);
}

// Exporting the imported key must give back the same bytes. It has no private half, so a private
// blob is refused for it.
TEST_F(ProvKeys, PublicKeyBlobImportsAsAPublicKey) {
    Key pair;
    ASSERT_TRUE(CryptGenKey(verify_.get(), AT_SIGNATURE, 0x02000000, pair.out()));
    Bytes blob = ExportBlob(pair.get(), PUBLICKEYBLOB);
    Key pub;
    ASSERT_TRUE(CryptImportKey(verify_.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                               pub.out()));
    EXPECT_EQ(ExportBlob(pub.get(), PUBLICKEYBLOB), blob);
    DWORD size = 0;
    EXPECT_FALSE(CryptExportKey(pub.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size));

    // 30 bytes hold the 20 bytes of the two headers and 10 of the 64 modulus bytes, so the blob
    // announces 512 bits and brings fewer.
    Bytes truncated(blob.begin(), blob.begin() + 30);
    Key bad;
    EXPECT_FALSE(CryptImportKey(verify_.get(), truncated.data(),
                                static_cast<DWORD>(truncated.size()), 0, 0, bad.out()));
}

// The export writes a structure and the data its pointers refer to into one buffer, so buffer has
// to live as long as info is used. The import then reads that same structure into another context.
TEST_F(ProvKeys, PublicKeyInfoRoundTrip) {
    const std::wstring name = Name("keyinfo");
    Prov prov;
    ASSERT_TRUE(FreshContainer(&prov, name));
    DWORD size = 0;
    // The new container has no exchange pair yet. The export works once the pair below is
    // generated.
    EXPECT_EQ(FailureOf(CryptExportPublicKeyInfo(prov.get(), AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                                 nullptr, &size)),
              static_cast<DWORD>(NTE_NO_KEY));
    Key pair;
    ASSERT_TRUE(CryptGenKey(prov.get(), AT_KEYEXCHANGE, 0x04000001, pair.out()));

    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov.get(), AT_KEYEXCHANGE, encoding, nullptr, &size));
    // The size has to cover the identifier, the parameters and the key bytes that follow the
    // structure, so it exceeds the structure itself.
    ASSERT_GT(size, sizeof(CERT_PUBLIC_KEY_INFO));
    // The buffer is 16 bytes larger than needed, so full has to come back as the bytes used and
    // not as the bytes offered.
    Bytes buffer(size + 16);
    // Room for the structure alone is too little, because the data it points to would have no
    // place.
    DWORD shortSize = sizeof(CERT_PUBLIC_KEY_INFO);
    EXPECT_EQ(FailureOf(CryptExportPublicKeyInfo(
                  prov.get(), AT_KEYEXCHANGE, encoding,
                  reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buffer.data()), &shortSize)),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shortSize, size);
    DWORD full = static_cast<DWORD>(buffer.size());
    auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buffer.data());
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov.get(), AT_KEYEXCHANGE, encoding, info, &full));
    EXPECT_EQ(full, size);
    EXPECT_STREQ(info->Algorithm.pszObjId, szOID_RSA_RSA);
    // NULL parameters, written out here as in certificates; Wine leaves them empty.
    if (conformance::OnPosixLayer()) {
        ASSERT_EQ(info->Algorithm.Parameters.cbData, 2u);
        // 05 00 is NULL in DER: tag 5 with length 0.
        EXPECT_EQ(info->Algorithm.Parameters.pbData[0], 0x05);
        EXPECT_EQ(info->Algorithm.Parameters.pbData[1], 0x00);
    } else if (info->Algorithm.Parameters.cbData != 0) {
        EXPECT_EQ(info->Algorithm.Parameters.pbData[0], 0x05);
    }
    EXPECT_EQ(info->PublicKey.cUnusedBits, 0u);
    // The key is the DER RSAPublicKey: a SEQUENCE holding the 1024-bit modulus.
    ASSERT_GT(info->PublicKey.cbData, 128u);
    EXPECT_EQ(info->PublicKey.pbData[0], 0x30);
    // Everything it points to lies inside the caller's buffer.
    const BYTE* begin = buffer.data();
    // end comes from the reported size and not from the larger buffer, so a pointer into the 16
    // spare bytes would fail too. The structure lies at begin, so its data has to come after that.
    const BYTE* end = begin + size;
    EXPECT_TRUE(info->PublicKey.pbData > begin && info->PublicKey.pbData < end);
    EXPECT_TRUE(reinterpret_cast<const BYTE*>(info->Algorithm.pszObjId) > begin &&
                reinterpret_cast<const BYTE*>(info->Algorithm.pszObjId) < end);

    Key imported;
    ASSERT_TRUE(CryptImportPublicKeyInfo(verify_.get(), encoding, info, imported.out()));
    Bytes original = ExportBlob(pair.get(), PUBLICKEYBLOB);
    Bytes again = ExportBlob(imported.get(), PUBLICKEYBLOB);
    ASSERT_EQ(again.size(), original.size());
    // The first 8 bytes are the BLOBHEADER with its algorithm id, which an imported public key may
    // report differently from an exchange pair, so the comparison starts behind it. The equal
    // sizes checked before keep std::equal inside both blobs.
    EXPECT_TRUE(std::equal(original.begin() + 8, original.end(), again.begin() + 8))
        << "same RSAPUBKEY and modulus";
    prov.reset();
    DeleteContainer(name);
}

// The certificate is set through one context and read through another one opened later, so it must
// have been stored with the pair.
TEST_F(ProvKeys, CertificateKeptWithTheKeyPair) {
    const std::wstring name = Name("certificate");
    Bytes certificate;
    {
        Prov prov;
        ASSERT_TRUE(FreshContainer(&prov, name));
        Key pair;
        ASSERT_TRUE(CryptGenKey(prov.get(), AT_SIGNATURE, 0x02000000, pair.out()));
        certificate = CertificateOf(prov.get(), AT_SIGNATURE);
        ASSERT_FALSE(certificate.empty());
        if (conformance::UnderWine()) {
            // Wine's rsaenh keeps no certificates with keys (NTE_BAD_TYPE).
            if (!CryptSetKeyParam(pair.get(), KP_CERTIFICATE, certificate.data(), 0)) {
                prov.reset();
                DeleteContainer(name);
                GTEST_SKIP() << "Wine's rsaenh does not support KP_CERTIFICATE";
            }
        }
        // KP_CERTIFICATE is passed without a length, so the provider has to take it from the DER
        // header at the start of the data.
        ASSERT_TRUE(CryptSetKeyParam(pair.get(), KP_CERTIFICATE, certificate.data(), 0));
    }
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.out(), name.c_str(), kEnhanced, PROV_RSA_FULL, 0));
    Key pair;
    ASSERT_TRUE(CryptGetUserKey(prov.get(), AT_SIGNATURE, pair.out()));
    DWORD size = 0;
    ASSERT_TRUE(CryptGetKeyParam(pair.get(), KP_CERTIFICATE, nullptr, &size, 0));
    ASSERT_EQ(size, certificate.size());
    Bytes stored(size);
    DWORD shortSize = 10;
    EXPECT_EQ(FailureOf(CryptGetKeyParam(pair.get(), KP_CERTIFICATE, stored.data(), &shortSize, 0)),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shortSize, size);
    ASSERT_TRUE(CryptGetKeyParam(pair.get(), KP_CERTIFICATE, stored.data(), &size, 0));
    EXPECT_EQ(stored, certificate);

    // Bytes that are not a certificate, and a certificate of another key, are refused; the
    // stored one stays.
    const BYTE junk[] = {0x04, 0x03, 1, 2, 3};
    EXPECT_FALSE(CryptSetKeyParam(pair.get(), KP_CERTIFICATE, junk, 0));
    EXPECT_EQ(FailureOf(CryptSetKeyParam(pair.get(), KP_CERTIFICATE, kCertificate, 0)),
              static_cast<DWORD>(NTE_BAD_DATA));
    // size is cleared so that the number compared comes from this query and not from the one
    // before the refused calls.
    size = 0;
    EXPECT_TRUE(CryptGetKeyParam(pair.get(), KP_CERTIFICATE, nullptr, &size, 0));
    EXPECT_EQ(size, certificate.size());
    prov.reset();
    DeleteContainer(name);
}

// The certificate of a stored pair is registered in "MY" with its key-provider property, and a
// certified pair is not replaced by CryptGenKey (NTE_EXISTS), while a pair without a
// certificate is. Our providers only: Wine's rsaenh keeps no certificates.
TEST_F(ProvKeys, CertifiedPairIsRegisteredAndNotReplaced) {
    if (conformance::UnderWine())
        GTEST_SKIP() << "Wine's rsaenh does not support KP_CERTIFICATE";
    const std::wstring name = Name("certified");
    Prov prov;
    ASSERT_TRUE(FreshContainer(&prov, name));
    Key first, second;
    ASSERT_TRUE(CryptGenKey(prov.get(), AT_KEYEXCHANGE, 0x04000001, first.out()));
    ASSERT_TRUE(CryptGenKey(prov.get(), AT_KEYEXCHANGE, 0x04000001, second.out()))
        << "a pair without a certificate may be replaced";
    // The certificate is made after the second generation, because it has to match the pair now in
    // the slot. One made for the first pair would belong to another key and be refused.
    Bytes certificate = CertificateOf(prov.get(), AT_KEYEXCHANGE);
    ASSERT_TRUE(CryptSetKeyParam(second.get(), KP_CERTIFICATE, certificate.data(), 0));

    HCERTSTORE my = CertOpenSystemStoreW(0, L"MY");
    ASSERT_NE(my, nullptr);
    // CERT_FIND_EXISTING compares with a certificate context, so one is built from the encoded
    // bytes. The context returned by the search is a separate one, so found can be freed right
    // after it.
    PCCERT_CONTEXT found = CertCreateCertificateContext(X509_ASN_ENCODING, certificate.data(),
                                                        static_cast<DWORD>(certificate.size()));
    ASSERT_NE(found, nullptr);
    PCCERT_CONTEXT inStore =
        CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, found, nullptr);
    CertFreeCertificateContext(found);
    ASSERT_NE(inStore, nullptr) << "registered in MY";
    DWORD size = 0;
    // The property is a structure followed by the strings it points to, so its size is asked for
    // first. info points into block and is valid as long as block lives.
    ASSERT_TRUE(
        CertGetCertificateContextProperty(inStore, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    Bytes block(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(inStore, CERT_KEY_PROV_INFO_PROP_ID, block.data(),
                                                  &size));
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    // Container, provider and key spec together lead from the certificate back to its private key.
    EXPECT_EQ(std::wstring(info->pwszContainerName), name);
    EXPECT_EQ(std::wstring(info->pwszProvName), kEnhanced);
    EXPECT_EQ(info->dwKeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));

    Key third;
    EXPECT_EQ(FailureOf(CryptGenKey(prov.get(), AT_KEYEXCHANGE, 0x04000001, third.out())),
              static_cast<DWORD>(NTE_EXISTS));
    // A new context sees the same, and the working key survives.
    Prov again;
    ASSERT_TRUE(CryptAcquireContextW(again.out(), name.c_str(), kEnhanced, PROV_RSA_FULL, 0));
    EXPECT_EQ(FailureOf(CryptGenKey(again.get(), AT_KEYEXCHANGE, 0x04000001, third.out())),
              static_cast<DWORD>(NTE_EXISTS));
    // The bytes can be equal only if the slot still holds the certified pair, so the two refused
    // generations changed nothing.
    EXPECT_EQ(CertificateOf(again.get(), AT_KEYEXCHANGE), certificate);
    // The other key spec is free.
    EXPECT_TRUE(CryptGenKey(again.get(), AT_SIGNATURE, 0x04000001, third.out()));

    // The store outlives the test, so the certificate is removed explicitly. The call also frees
    // inStore, even when it fails, so inStore must not be used or freed after it.
    EXPECT_TRUE(CertDeleteCertificateFromStore(inStore));
    CertCloseStore(my, 0);
    prov.reset();
    again.reset();
    DeleteContainer(name);
}

}  // namespace

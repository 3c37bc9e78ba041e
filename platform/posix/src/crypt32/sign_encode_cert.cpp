// CryptSignAndEncodeCertificate: encodes the part to be signed, has the provider hash and sign
// it with the key of the key spec, and encodes the signed whole around the signature. The size
// query answers without signing, so a provider that prompts for consent prompts once.
#include <cstring>

#include "encode_internal.h"
#include "entry_point.h"

namespace quill::posix {
namespace {

using Bytes = std::vector<BYTE>;

// The hash of an RSA signature algorithm the providers sign with, or 0.
ALG_ID HashOfSignatureAlgorithm(const char* oid) {
    struct Row {
        const char* oid;
        ALG_ID hash;
    };
    static const Row kRows[] = {
        {szOID_RSA_MD5RSA, CALG_MD5},
        {szOID_RSA_SHA1RSA, CALG_SHA1},
        {"1.3.14.3.2.29", CALG_SHA1},  // sha1RSA under its OIW number
        {szOID_RSA_SHA256RSA, CALG_SHA_256},
    };
    for (const Row& row : kRows)
        if (oid != nullptr && std::strcmp(oid, row.oid) == 0)
            return row.hash;
    return 0;
}

struct HashOwner {
    HCRYPTHASH h = 0;
    ~HashOwner() {
        if (h != 0)
            CryptDestroyHash(h);
    }
};

// The signed encoding around a signature (least significant byte first, as providers give it).
DWORD EncodeSigned(const Bytes& toBeSigned, const CRYPT_ALGORITHM_IDENTIFIER& algorithm,
                   Bytes& signature, Bytes* out) {
    CERT_SIGNED_CONTENT_INFO info = {};
    info.ToBeSigned.cbData = static_cast<DWORD>(toBeSigned.size());
    info.ToBeSigned.pbData = const_cast<BYTE*>(toBeSigned.data());
    info.SignatureAlgorithm = algorithm;
    info.Signature.cbData = static_cast<DWORD>(signature.size());
    info.Signature.pbData = signature.data();
    return EncodeStructure(X509_CERT, &info, out);
}

}  // namespace
}  // namespace quill::posix

using namespace quill::posix;

extern "C" BOOL WINAPI CryptSignAndEncodeCertificate(
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
    DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
    PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void* pvHashAuxInfo, BYTE* pbEncoded,
    DWORD* pcbEncoded) {
    (void)pvHashAuxInfo;
    const Call call =
        Called(__func__, hCryptProvOrNCryptKey, dwKeySpec, dwCertEncodingType, lpszStructType,
               pvStructInfo, pSignatureAlgorithm, pvHashAuxInfo, pbEncoded, pcbEncoded);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING)
            return Fail(ERROR_FILE_NOT_FOUND);
        if (pcbEncoded == nullptr || pSignatureAlgorithm == nullptr)
            return Fail(static_cast<DWORD>(E_INVALIDARG));
        const ALG_ID hashAlg = HashOfSignatureAlgorithm(pSignatureAlgorithm->pszObjId);
        if (hashAlg == 0)
            return Fail(NTE_BAD_ALGID);
        Bytes toBeSigned;
        DWORD made = EncodeStructure(lpszStructType, pvStructInfo, &toBeSigned);
        if (made != ERROR_SUCCESS)
            return Fail(made);

        HashOwner hash;
        if (!CryptCreateHash(hCryptProvOrNCryptKey, hashAlg, 0, 0, &hash.h) ||
            !CryptHashData(hash.h, toBeSigned.data(), static_cast<DWORD>(toBeSigned.size()), 0))
            return FALSE;
        DWORD signatureSize = 0;
        if (!CryptSignHashW(hash.h, dwKeySpec, nullptr, 0, nullptr, &signatureSize))
            return FALSE;
        // The size with a signature of the size the provider announced: an RSA signature is
        // exactly that long, so the signed encoding is too.
        Bytes signature(signatureSize, 0);
        Bytes encoded;
        made = EncodeSigned(toBeSigned, *pSignatureAlgorithm, signature, &encoded);
        if (made != ERROR_SUCCESS)
            return Fail(made);
        if (pbEncoded == nullptr || *pcbEncoded < encoded.size())
            return ReturnBytes(kCrypt32Sizes, encoded, pbEncoded, pcbEncoded);
        if (!CryptSignHashW(hash.h, dwKeySpec, nullptr, 0, signature.data(), &signatureSize))
            return FALSE;
        signature.resize(signatureSize);
        made = EncodeSigned(toBeSigned, *pSignatureAlgorithm, signature, &encoded);
        if (made != ERROR_SUCCESS)
            return Fail(made);
        return ReturnBytes(kCrypt32Sizes, encoded, pbEncoded, pcbEncoded);
    });
}

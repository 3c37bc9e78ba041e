// CCryptoCSP's cryptographic work: a raw signature through the signer certificate's own provider
// and container, an attached PKCS#7 signed message, the check of such a message against the
// issuer certificate, and the check of a raw signature against a certificate given by script.
#include <cstdlib>
#include <cstring>

#include "engine/algorithms.h"
#include "engine/crypto_csp.h"
#include "engine/crypto_handles.h"
#include "engine/key_prov_info.h"
#include "engine/sign_hash.h"
#include "report/error_report.h"
#include "report/joined_text.h"
#include "report/result_text.h"
#include "util/encodings.h"
#include "util/size_query.h"

namespace {

constexpr DWORD kMessageEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The failure value of any method here: nullptr, or 0 for a handle.
struct CNothing {
    template <typename T>
    operator T() const {
        return T{};
    }
};

// One line per failure at the call site: report, then answer nothing.
CNothing Failed(const char* context, const char* message) {
    ReportError(context, message);
    return {};
}
// The same for a failed Windows call, whose last error goes into the report.
CNothing FailedCall(const char* context, const char* message) {
    ReportSystemError(context, message);
    return {};
}

bool AllZero(const BYTE* bytes, DWORD length) {
    for (DWORD i = 0; i < length; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// The key-provider property of cert (which provider and container hold its private key), or
// nullptr after a report.
CMallocPtr<CRYPT_KEY_PROV_INFO> KeyProvInfo(PCCERT_CONTEXT cert) {
    CMallocPtr<CRYPT_KEY_PROV_INFO> info;
    switch (ReadKeyProvInfo(cert, [&info](DWORD size) {
        info.reset(static_cast<CRYPT_KEY_PROV_INFO*>(std::malloc(size)));
        return info.get();
    })) {
        case KeyProvRead::kRead:
            return info;
        case KeyProvRead::kNoMemory:
            return Failed("CSPSignData", "malloc failed!");
        case KeyProvRead::kNoProperty:
            break;
    }
    return FailedCall("CSPSignData", "CertGetCertificateContextProperty failed!");
}

}  // namespace

BYTE* SignHashWithKeySpec(SignHashFunction signHash, HCRYPTHASH hash, DWORD keySpec,
                          DWORD* length) {
    DWORD size = 0;
    if (!signHash(hash, keySpec, nullptr, 0, nullptr, &size)) {
        keySpec = 3 - keySpec;
        size = 0;
        if (!signHash(hash, keySpec, nullptr, 0, nullptr, &size))
            return FailedCall("CSPSignData", "CryptSignHash failed!");
    }
    if (size == 0)
        return Failed("CSPSignData", "dwSignatureLength <= 0");
    CMallocPtr<BYTE> signature(static_cast<BYTE*>(std::calloc(size, 1)));
    if (!signature)
        return Failed("CSPSignData", "malloc failed!");
    if (!signHash(hash, keySpec, nullptr, 0, signature.get(), &size)) {
        // Providers that fail the call when their user cancels the PIN prompt say so.
        DWORD error = GetLastError();
        if (error == static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER) || error == ERROR_CANCELLED)
            return Failed("CSPSignData", "User Cancel");
        return FailedCall("CSPSignData", "CryptSignHash failed!");
    }
    if (AllZero(signature.get(), size))
        return Failed("CSPSignData", "User Cancel");
    *length = size;
    return signature.release();
}

BYTE* CCryptoCSP::CSPSignData(const BYTE* data, DWORD length, DWORD* signatureLength) {
    // The data as one piece.
    class CWhole final : public CSignSource {
      public:
        CWhole(const BYTE* data, DWORD length) : m_data(data), m_left(length) {}
        int64_t Next(const BYTE** piece) override {
            *piece = m_data;
            const int64_t size = m_left;
            m_left = 0;
            return size;
        }

      private:
        const BYTE* m_data;
        DWORD m_left;
    } whole(data, length);
    return CSPSignData(whole, signatureLength);
}

BYTE* CCryptoCSP::CSPSignData(CSignSource& source, DWORD* signatureLength) {
    if (!m_signerCert)
        return Failed("CSPSignData", "Signer cert not found!");
    // Declared in reverse order of release: property copy, then hash, then context.
    CProvHandle prov;
    CHashHandle hash;
    CMallocPtr<CRYPT_KEY_PROV_INFO> info = KeyProvInfo(m_signerCert.get());
    if (!info)
        return nullptr;
    // The certificate's own provider signs, whatever type the property records, so a USB key
    // shows its own PIN prompt.
    if (!CryptAcquireContextW(prov.put(), info->pwszContainerName, info->pwszProvName,
                              PROV_RSA_FULL, 0))
        return FailedCall("CSPSignData", "CryptAcquireContext failed!");
    if (!CryptCreateHash(prov.get(), m_hashAlgid, 0, 0, hash.put()))
        return FailedCall("CSPSignData", "CryptCreateHash failed!");
    for (;;) {
        const BYTE* piece = nullptr;
        const int64_t size = source.Next(&piece);
        if (size < 0)
            return nullptr;  // the source has reported why
        if (size == 0)
            break;
        if (!CryptHashData(hash.get(), piece, static_cast<DWORD>(size), 0))
            return FailedCall("CSPSignData", "CryptHashData failed!");
    }
    return SignHashWithKeySpec(&CryptSignHashW, hash.get(), info->dwKeySpec, signatureLength);
}

BYTE* CCryptoCSP::CSPPKCS7Data(const BYTE* data, DWORD length, DWORD* messageLength) {
    const CHashAlgorithm* algorithm = FindHashAlgorithm(m_hashAlgid);
    if (algorithm == nullptr)
        return Failed("CSPPKCS7Data", "Bad Hash Algid");

    CRYPT_SIGN_MESSAGE_PARA para;
    std::memset(&para, 0, sizeof(para));
    para.cbSize = sizeof(para);
    para.dwMsgEncodingType = kMessageEncoding;
    PCCERT_CONTEXT signerCert = m_signerCert.get();
    para.pSigningCert = signerCert;
    para.HashAlgorithm.pszObjId = const_cast<LPSTR>(algorithm->signatureOid);
    para.cMsgCert = 1;
    para.rgpMsgCert = &signerCert;

    const BYTE* items[] = {data};
    DWORD itemSizes[] = {length};
    CMallocPtr<BYTE> message;
    DWORD size = 0;
    const SizedCall signedMessage = CallSized(
        [&](void* out, DWORD* n) {
            return CryptSignMessage(&para, FALSE, 1, items, itemSizes, static_cast<BYTE*>(out), n);
        },
        [&](DWORD n) {
            if (n != 0)
                message.reset(static_cast<BYTE*>(std::calloc(n, 1)));
            return message.get();
        },
        &size);
    switch (signedMessage) {
        case SizedCall::kSizeFailed:
            return FailedCall("CSPPKCS7Data", "CryptSignMessage fialed");  // the pages' spelling
        case SizedCall::kNoRoom:
            return Failed("CSPPKCS7Data",
                          size == 0 ? "cbSignedMessageBlob <= 0" : "malloc failed!");
        case SizedCall::kFillFailed:
            return FailedCall("CSPPKCS7Data", "CryptSignMessage failed!");
        case SizedCall::kDone:
            break;
    }
    *messageLength = size;
    return message.release();
}

char* CCryptoCSP::CSPVerifyPKCS7(const BYTE* message, DWORD length) {
    CRYPT_VERIFY_MESSAGE_PARA para;
    std::memset(&para, 0, sizeof(para));
    para.cbSize = sizeof(para);
    para.dwMsgAndCertEncodingType = kMessageEncoding;

    CMallocPtr<BYTE> content;
    CCertContext signer;
    DWORD contentSize = 0;
    // The signer comes with the second call only: the size query asks for the content's size.
    const SizedCall verified = CallSized(
        [&](void* out, DWORD* n) {
            return CryptVerifyMessageSignature(&para, 0, message, length, static_cast<BYTE*>(out),
                                               n, out != nullptr ? signer.put() : nullptr);
        },
        [&](DWORD n) {
            content.reset(static_cast<BYTE*>(std::calloc(size_t{n} + 1, 1)));
            return content.get();
        },
        &contentSize);
    switch (verified) {
        case SizedCall::kSizeFailed:
            return FailedCall("CSPVerifyPKCS7", "CryptVerifyMessageSignature failed");
        case SizedCall::kNoRoom:
            return Failed("CSPVerifyPKCS7", "malloc failed!");
        case SizedCall::kFillFailed:
            return FailedCall("CSPVerifyPKCS7", "CryptVerifyMessageSignature failed!");
        case SizedCall::kDone:
            break;
    }
    content.get()[contentSize] = 0;  // the text below stops at the first zero byte

    if (!m_issuerCert)
        return Failed("CSPVerifyPKCS7", "Issuer Cert is NULL!");
    // The signer's certificate must carry the issuer's signature and be valid now; revocation is
    // not asked for.
    DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
    if (!CertVerifySubjectCertificateContext(signer.get(), m_issuerCert.get(), &flags))
        return FailedCall("CSPVerifyPKCS7", "CertVerifySubjectCertificateContext failed");
    if (flags != 0)
        return Failed("CSPVerifyPKCS7", "Verification check failed! ");  // space included

    // Sized from the pieces: the length field grows past 8 digits for large contents.
    const char* contentText = reinterpret_cast<const char*>(content.get());
    char* text = NewJoinedText({"A:", CPaddedNumber(contentSize, 8), contentText});
    return text != nullptr ? text : Failed("CSPVerifyPKCS7", "malloc failed!");
}

HCRYPTKEY CCryptoCSP::GetVerifyKeyFromCert(const char* certificateBase64) {
    if (!m_prov)
        return Failed("m_hCryptProv is NULL!", nullptr);
    BYTE* decoded = nullptr;
    int decodedLength = 0;
    if (b64decode(certificateBase64, &decoded, &decodedLength) != 0)
        return Failed("GetVerifyKeyFromCert", "b64decode failed!");
    CMallocPtr<BYTE> bytes(decoded);
    CCertContext cert(CertCreateCertificateContext(X509_ASN_ENCODING, bytes.get(),
                                                   static_cast<DWORD>(decodedLength)));
    if (!cert)
        return FailedCall("GetVerifyKeyFromCert", "CertCreateCertificateContext failed");
    HCRYPTKEY key = 0;
    if (!CryptImportPublicKeyInfo(m_prov.get(), kMessageEncoding,
                                  &cert.get()->pCertInfo->SubjectPublicKeyInfo, &key))
        return FailedCall("GetVerifyKeyFromCert", "CryptImportPublicKeyInfo failed");
    return key;
}

char* CCryptoCSP::CSPVerifySignature(const char* data, const char* signatureHex,
                                     const char* certificateBase64) {
    if (data == nullptr || signatureHex == nullptr || certificateBase64 == nullptr)
        return Failed("CSPVerifySignature", "The parameter(s) is not valid!");
    CKeyHandle key(GetVerifyKeyFromCert(certificateBase64));
    if (!key)
        return nullptr;
    // The texts below keep the spelling pages match on ("fialed").
    CHashHandle hash;
    if (!CryptCreateHash(m_prov.get(), m_hashAlgid, 0, 0, hash.put()))
        return FailedCall("CSPVerifySignature", "CryptCreateHash fialed");
    if (!CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data),
                       static_cast<DWORD>(std::strlen(data)), 0))
        return FailedCall("CSPVerifySignature", "CryptHashData fialed");

    CMallocPtr<BYTE> signature(static_cast<BYTE*>(std::calloc(std::strlen(signatureHex) + 10, 1)));
    if (!signature)
        return Failed("CSPVerifySignature", "malloc failed!");
    int signatureLength = hex2Byte(signatureHex, signature.get());
    if (signatureLength <= 0)
        return Failed("CSPVerifySignature", "hex2Byte fialed!");
    // Script gives the most significant byte first; CryptoAPI wants the least significant first.
    reverseBytesString(signature.get(), signatureLength);
    if (!CryptVerifySignatureW(hash.get(), signature.get(), static_cast<DWORD>(signatureLength),
                               key.get(), nullptr, 0))
        return FailedCall("CSPVerifySignature", "CryptVerifySignature fialed");

    char* text = NewText("A:0000");
    return text != nullptr ? text : Failed("CSPVerifySignature", "malloc failed!");
}

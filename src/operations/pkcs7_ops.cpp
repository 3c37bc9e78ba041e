// PKCS#7 signed messages of the SignData text, their verification against the issuer named by
// IssuerCN, and the verification of a raw signature against a certificate given by script.
#include <cstring>

#include "engine/crypto_csp.h"
#include "engine/crypto_handles.h"
#include "operations/implement_csp.h"
#include "report/result_text.h"
#include "util/encodings.h"

namespace {

// The engine's text as the result, or "E:1000" when it gave none (it has reported why).
char* EngineResult(char* text) {
    return text != nullptr ? text : FailText();
}

}  // namespace

char* CImplementCSP::PKCS7Data() {
    if (m_signDataLength == 0)
        return ReportFailure("PKCS7Data", m_bSignDataTooLong
                                              ? "Signed data length exceeds system limits!"
                                              : "Signed data can not be empty!");
    CCryptoCSP engine;
    if (!engine.AcquireContext())
        return FailText();
    engine.SetHashAlgid(m_hashAlgorithm);
    if (!engine.CSPGetSignerCert(m_signerSerial))
        return FailText();
    DWORD messageLength = 0;
    CMallocPtr<BYTE> message(engine.CSPPKCS7Data(reinterpret_cast<const BYTE*>(m_signData),
                                                 static_cast<DWORD>(m_signDataLength),
                                                 &messageLength));
    if (!message)
        return FailText();
    char* text = b64encode(message.get(), static_cast<int>(messageLength));
    return text != nullptr ? text : ReportFailure("PKCS7Data", "malloc failed!");
}

char* CImplementCSP::VerifyPKCS7(const char* signedMessage) {
    if (m_issuerSerial[0] == '\0')
        return ReportFailure("VerifyPKCS7", m_bIssuerSerialTooLong
                                                ? "IssuerSerialNumber length exceeds system limits!"
                                                : "IssuerSerialNumber is empty!");
    CCryptoCSP engine;
    // The lookup folds the property's own text to lower case.
    if (!engine.GetIssuerCert(m_issuerSerial))
        return FailText();
    BYTE* decoded = nullptr;
    int decodedLength = 0;
    if (b64decode(signedMessage, &decoded, &decodedLength) != 0)
        return ReportFailure("VerifyPKCS7", "b64decode fialed!");  // the pages' own spelling
    CMallocPtr<BYTE> message(decoded);
    char* text = engine.CSPVerifyPKCS7(message.get(), static_cast<DWORD>(decodedLength));
    message.reset();
    engine.FreeIssuerCert();
    return EngineResult(text);
}

char* CImplementCSP::VerifySignature(const char* data, const char* signature,
                                     const char* certificate) {
    CCryptoCSP engine;
    if (!engine.AcquireContext())
        return FailText();
    engine.SetHashAlgid(m_hashAlgorithm);
    return EngineResult(engine.CSPVerifySignature(data, signature, certificate));
}

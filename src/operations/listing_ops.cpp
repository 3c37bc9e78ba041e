// The listing operations of CImplementCSP: the certificate lists of the signing stores and the
// facts about the signer certificate named by CN. Each call runs its steps on a fresh engine
// object; the engine reports every failure itself, so a missing result only becomes "E:1000".
#include "engine/crypto_csp.h"
#include "operations/implement_csp.h"
#include "report/result_text.h"

namespace {

// An engine result handed to script as it is, or "E:1000" when the engine gave nothing.
char* ResultOrFailure(char* text) {
    return text != nullptr ? text : FailText();
}

// The steps the three signer queries share: context, hash algorithm (which chooses the store),
// signer lookup by serial number text, then the query itself.
char* QuerySigner(const CImplementCSP& op, char* (CCryptoCSP::*query)()) {
    CCryptoCSP engine;
    if (!engine.AcquireContext())
        return FailText();
    engine.SetHashAlgid(op.m_hashAlgorithm);
    if (!engine.CSPGetSignerCert(op.m_signerSerial))
        return FailText();
    return ResultOrFailure((engine.*query)());
}

}  // namespace

char* CImplementCSP::getCertList() {
    // Both stores are listed whatever the hash algorithm.
    CCryptoCSP engine;
    engine.SetHashAlgid(m_hashAlgorithm);
    if (!engine.AcquireContext())
        return FailText();
    return ResultOrFailure(engine.GetAllCertList());
}

char* CImplementCSP::getProviderCertList(const char* providerXml) {
    CCryptoCSP engine;
    if (!engine.AcquireContext())
        return FailText();
    return ResultOrFailure(engine.GetCertListByProvider(providerXml));
}

char* CImplementCSP::getProviderName() {
    return QuerySigner(*this, &CCryptoCSP::getProviderName);
}

char* CImplementCSP::getCertInfo() {
    return QuerySigner(*this, &CCryptoCSP::GetSignerSubject);
}

char* CImplementCSP::SignCert() {
    return QuerySigner(*this, &CCryptoCSP::GetSignerCertBase64);
}

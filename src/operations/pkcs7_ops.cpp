#include "operations/implement_csp.h"

// Placeholder bodies until the operations land: these slots answer as the interface does.
char* CImplementCSP::PKCS7Data() { return CImplement::PKCS7Data(); }
char* CImplementCSP::VerifyPKCS7(const char* m) { return CImplement::VerifyPKCS7(m); }
char* CImplementCSP::VerifySignature(const char* d, const char* s, const char* c) {
    return CImplement::VerifySignature(d, s, c);
}

#include "operations/implement_csp.h"

// Placeholder bodies until the operations land: these slots answer as the interface does.
char* CImplementCSP::getProviderName() { return CImplement::getProviderName(); }
char* CImplementCSP::getCertInfo() { return CImplement::getCertInfo(); }
char* CImplementCSP::getCertList() { return CImplement::getCertList(); }
char* CImplementCSP::SignCert() { return CImplement::SignCert(); }
char* CImplementCSP::getProviderCertList(const char* x) { return CImplement::getProviderCertList(x); }

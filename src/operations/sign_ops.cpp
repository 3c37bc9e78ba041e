#include "operations/implement_csp.h"

// Placeholder bodies until the operations land: these slots answer as the interface does.
char* CImplementCSP::GetSignData() { return CImplement::GetSignData(); }
char* CImplementCSP::GetSignature() { return CImplement::GetSignature(); }
char* CImplementCSP::GetSignFile() { return CImplement::GetSignFile(); }
char* CImplementCSP::Sign(const BYTE*, DWORD) { return nullptr; }

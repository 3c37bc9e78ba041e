#include "operations/implement_csp.h"

// Placeholder bodies until the operations land: every slot answers as the interface does.
CImplementCSP::CImplementCSP()
    : m_signerSerial{},
      m_hashAlgorithm(CALG_SHA1),
      m_sm2Store{},
      m_signData{},
      m_signFile{},
      m_issuerSerial{},
      m_bSignDataTooLong(false),
      m_bSignFileTooLong(false),
      m_bIssuerSerialTooLong(false) {}

CImplementCSP::~CImplementCSP() = default;

void CImplementCSP::SetCN(const char* value) { CImplement::SetCN(value); }
char* CImplementCSP::GetCN() { return CImplement::GetCN(); }
void CImplementCSP::SetSM2Store(const char* value) { CImplement::SetSM2Store(value); }
char* CImplementCSP::SM2Store() { return CImplement::SM2Store(); }
void CImplementCSP::SetHashAlgorithm(const char* value) { CImplement::SetHashAlgorithm(value); }
char* CImplementCSP::GetHashAlgorithm() { return CImplement::GetHashAlgorithm(); }
void CImplementCSP::SetSignData(const char* value) { CImplement::SetSignData(value); }
void CImplementCSP::SetSignFile(const char* value) { CImplement::SetSignFile(value); }
void CImplementCSP::SetIssuerCN(const char* value) { CImplement::SetIssuerCN(value); }
char* CImplementCSP::GetIssuerCN() { return CImplement::GetIssuerCN(); }

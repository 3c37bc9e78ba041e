// Default bodies of the operation interface (placeholder until the error reporter lands).
#include "operations/implement.h"

#include <cstdlib>
#include <cstring>

namespace {
char* NewText(const char* text) {
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}
}  // namespace

CImplement::~CImplement() = default;
void CImplement::SetCN(const char*) {}
char* CImplement::GetCN() { return NewText("CImplement::GetCN"); }
void CImplement::SetSM2Store(const char*) {}
char* CImplement::SM2Store() { return NewText("CImplement::SM2Store"); }
void CImplement::SetHashAlgorithm(const char*) {}
char* CImplement::GetHashAlgorithm() { return NewText("E:1000"); }
void CImplement::SetSignData(const char*) {}
char* CImplement::GetSignData() { return NewText("E:1000"); }
char* CImplement::GetSignature() { return NewText("E:1000"); }
char* CImplement::PKCS7Data() { return NewText("E:1000"); }
void CImplement::SetSignFile(const char*) {}
char* CImplement::GetSignFile() { return NewText("E:1000"); }
void CImplement::SetEncryptCN(const char*) {}
char* CImplement::GetEncryptCN() { return NewText("E:1000"); }
char* CImplement::Encrypt() { return NewText("E:1000"); }
char* CImplement::EncryptFile() { return NewText("E:1000"); }
void CImplement::SetDecryptCN(const char*) {}
char* CImplement::GetDecryptCN() { return NewText("E:1000"); }
char* CImplement::Decrypt() { return NewText("E:1000"); }
char* CImplement::DecryptFile() { return NewText("E:1000"); }
void CImplement::SetIssuerCN(const char*) {}
char* CImplement::GetIssuerCN() { return NewText("E:1000"); }
char* CImplement::VerifyPKCS7(const char*) { return NewText("E:1000"); }
char* CImplement::VerifySignature(const char*, const char*, const char*) { return NewText("E:1000"); }
char* CImplement::getProviderName() { return NewText("E:1000"); }
char* CImplement::getCertInfo() { return NewText("E:1000"); }
char* CImplement::getCertList() { return NewText("E:1000"); }
char* CImplement::SignCert() { return NewText("E:1000"); }
char* CImplement::getProviderCertList(const char*) { return NewText("E:1000"); }
char* CImplement::CreateX509ReqData(const char*, const char*, int, int, const char*) {
    return NewText("E:1000");
}
char* CImplement::ImportCertData(const char*) { return NewText("E:1000"); }

// Default bodies of the operation interface: setters ignore their argument, the two marker
// getters answer their own name, and every other operation reports "Not Implement" under its own
// name and fails.
#include "operations/implement.h"

#include "report/result_text.h"

namespace {
// The operation name becomes the context of the report, so the last-error message tells which slot
// was called. The result is heap text that the caller frees like a successful one.
char* NotImplemented(const char* operation) {
    return ReportFailure(operation, "Not Implement");
}
}  // namespace

// Being virtual, it lets a delete through a CImplement pointer also destroy the enrollment record
// held by CImplementCSP.
CImplement::~CImplement() = default;

// No report is made here, so the last-error message stays as it was and the caller gets no sign
// that the value was dropped.
void CImplement::SetCN(const char*) {}
char* CImplement::GetCN() {
    return NewText("CImplement::GetCN");
}
void CImplement::SetSM2Store(const char*) {}
char* CImplement::SM2Store() {
    return NewText("CImplement::SM2Store");
}
void CImplement::SetHashAlgorithm(const char*) {}
// The string is not tied to the method by the compiler: renaming a slot means changing its text
// too.
char* CImplement::GetHashAlgorithm() {
    return NotImplemented("GetHashAlgorithm");
}
void CImplement::SetSignData(const char*) {}
char* CImplement::GetSignData() {
    return NotImplemented("GetSignData");
}
char* CImplement::GetSignature() {
    return NotImplemented("GetSignature");
}
char* CImplement::PKCS7Data() {
    return NotImplemented("PKCS7Data");
}
void CImplement::SetSignFile(const char*) {}
char* CImplement::GetSignFile() {
    return NotImplemented("GetSignFile");
}
// CImplementCSP overrides none of the slots from here to DecryptFile, so these bodies are what
// runs on it too.
void CImplement::SetEncryptCN(const char*) {}
char* CImplement::GetEncryptCN() {
    return NotImplemented("GetEncryptCN");
}
char* CImplement::Encrypt() {
    return NotImplemented("Encrypt");
}
char* CImplement::EncryptFile() {
    return NotImplemented("EncryptFile");
}
void CImplement::SetDecryptCN(const char*) {}
char* CImplement::GetDecryptCN() {
    return NotImplemented("GetDecryptCN");
}
char* CImplement::Decrypt() {
    return NotImplemented("Decrypt");
}
char* CImplement::DecryptFile() {
    return NotImplemented("DecryptFile");
}
void CImplement::SetIssuerCN(const char*) {}
char* CImplement::GetIssuerCN() {
    return NotImplemented("GetIssuerCN");
}
// The argument is never looked at, so a null or malformed message fails just as a valid one does.
char* CImplement::VerifyPKCS7(const char*) {
    return NotImplemented("VerifyPKCS7");
}
char* CImplement::VerifySignature(const char*, const char*, const char*) {
    return NotImplemented("VerifySignature");
}
char* CImplement::getProviderName() {
    return NotImplemented("getProviderName");
}
char* CImplement::getCertInfo() {
    return NotImplemented("getCertInfo");
}
char* CImplement::getCertList() {
    return NotImplemented("getCertList");
}
char* CImplement::SignCert() {
    return NotImplemented("SignCert");
}
char* CImplement::getProviderCertList(const char*) {
    return NotImplemented("getProviderCertList");
}
char* CImplement::CreateX509ReqData(const char*, const char*, int, int, const char*) {
    return NotImplemented("CreateX509ReqData");
}
char* CImplement::ImportCertData(const char*) {
    return NotImplemented("ImportCertData");
}

// CImplementCSP: the one implementation of CImplement and the only place where values set by
// script live between calls. All state is in fixed fields of the object itself (about 600 KB), so
// the scriptable object that holds it is one allocation and no setter allocates.
#pragma once

#include "enroll/enroll_csp.h"
#include "operations/implement.h"
#include "report/joined_text.h"
#include "util/win32.h"

class CImplementCSP : public CImplement {
  public:
    static constexpr size_t kSerialSize = 81;        // at most 80 characters
    static constexpr size_t kSm2StoreSize = 81;      // at most 80 characters
    static constexpr size_t kSignDataSize = 600000;  // at most 599,999 bytes
    static constexpr size_t kSignFileSize = 256;     // at most 255 bytes

    CImplementCSP();
    ~CImplementCSP() override;

    // Properties.
    void SetCN(const char* value) override;
    char* GetCN() override;
    void SetSM2Store(const char* value) override;
    char* SM2Store() override;
    void SetHashAlgorithm(const char* value) override;
    char* GetHashAlgorithm() override;
    void SetSignData(const char* value) override;
    // The same for a value of length bytes that need not be terminated (a script's string, stored
    // without a terminated copy of it first): the text is the value up to its first zero byte.
    void SetSignData(const char* value, size_t length);
    void SetSignFile(const char* value) override;
    void SetIssuerCN(const char* value) override;
    char* GetIssuerCN() override;

    // Raw signatures.
    char* GetSignData() override;
    // The same text, its failures included (no memory for the signed text among them), written
    // into memory from allocate (the browser's, so that the result is not built first and copied
    // after); *length is its length. nullptr when allocate gives no memory even for a failure.
    char* GetSignData(TextMemory allocate, size_t* length);
    char* GetSignature() override;
    char* GetSignFile() override;

    // PKCS#7 messages and raw verification.
    char* PKCS7Data() override;
    char* VerifyPKCS7(const char* signedMessage) override;
    char* VerifySignature(const char* data, const char* signature,
                          const char* certificate) override;

    // Certificate listing.
    char* getProviderName() override;
    char* getCertInfo() override;
    char* getCertList() override;
    char* SignCert() override;
    char* getProviderCertList(const char* providerXml) override;

    // Enrollment.
    char* CreateX509ReqData(const char* cspName, const char* containerName, int keySpec,
                            int keyType, const char* subject) override;
    char* ImportCertData(const char* certificate) override;

    // The signing core shared by GetSignData, GetSignature and GetSignFile: a new signature text,
    // or nullptr after a report.
    char* Sign(const BYTE* data, DWORD length);

  private:
    // The SignData text of length bytes, without a zero byte: stored when it fits.
    void StoreSignData(const char* value, size_t length);

  public:
    char m_signerSerial[kSerialSize];
    ALG_ID m_hashAlgorithm;
    char m_sm2Store[kSm2StoreSize];
    char m_signData[kSignDataSize];
    size_t m_signDataLength;  // the text in m_signData, without its terminator
    char m_signFile[kSignFileSize];
    char m_issuerSerial[kSerialSize];
    bool m_bSignDataTooLong;
    bool m_bSignFileTooLong;
    bool m_bIssuerSerialTooLong;
    CEnrollCSP m_requestParams;
};

// CImplement: the operation interface between the scriptable object and the code doing the work.
// Every slot has a default body, so an implementation overrides only what it supports. Text
// results are new zero-terminated strings on the C runtime heap (free()), owned by the caller.
#pragma once

// <windows.h> maps EncryptFile and DecryptFile to their wide forms; the slots keep their own names
// whatever a file included before this header.
#include "util/win32.h"
#undef EncryptFile
#undef DecryptFile

class CImplement {
  public:
    virtual ~CImplement();                                 // 0
    virtual void SetCN(const char* value);                 // 1
    virtual char* GetCN();                                 // 2
    virtual void SetSM2Store(const char* value);           // 3
    virtual char* SM2Store();                              // 4
    virtual void SetHashAlgorithm(const char* value);      // 5
    virtual char* GetHashAlgorithm();                      // 6
    virtual void SetSignData(const char* value);           // 7
    virtual char* GetSignData();                           // 8
    virtual char* GetSignature();                          // 9
    virtual char* PKCS7Data();                             // 10
    virtual void SetSignFile(const char* value);           // 11
    virtual char* GetSignFile();                           // 12
    virtual void SetEncryptCN(const char* value);          // 13
    virtual char* GetEncryptCN();                          // 14
    virtual char* Encrypt();                               // 15
    virtual char* EncryptFile();                           // 16
    virtual void SetDecryptCN(const char* value);          // 17
    virtual char* GetDecryptCN();                          // 18
    virtual char* Decrypt();                               // 19
    virtual char* DecryptFile();                           // 20
    virtual void SetIssuerCN(const char* value);           // 21
    virtual char* GetIssuerCN();                           // 22
    virtual char* VerifyPKCS7(const char* signedMessage);  // 23
    virtual char* VerifySignature(const char* data, const char* signature,
                                  const char* certificate);      // 24
    virtual char* getProviderName();                             // 25
    virtual char* getCertInfo();                                 // 26
    virtual char* getCertList();                                 // 27
    virtual char* SignCert();                                    // 28
    virtual char* getProviderCertList(const char* providerXml);  // 29
    virtual char* CreateX509ReqData(const char* cspName, const char* containerName, int keySpec,
                                    int keyType, const char* subject);  // 30
    virtual char* ImportCertData(const char* certificate);              // 31
};

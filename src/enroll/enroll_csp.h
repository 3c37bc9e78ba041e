// CEnrollCSP: the enrollment parameters kept between CreateX509ReqData and ImportCertData, the
// two request builders (RSA in rsa_request.cpp, SM2 in sm2_request.cpp) and the certificate
// import (cert_import.cpp). Requests come back as new wide texts on the C runtime heap, nullptr
// standing for the empty text after a report.
#pragma once

#include "engine/crypto_handles.h"
#include "util/win32.h"

using CWideText = CMallocPtr<WCHAR>;

class CEnrollCSP {
  public:
    static constexpr size_t kNameSize = 260;  // at most 259 characters and the terminator

    CEnrollCSP();

    // Silent setters: names are cut at 259 characters (nullptr empties them); a key spec other
    // than 1 or 2, or a key type other than 0, 1 or 2, leaves the stored value as it was.
    void SetCSPName(const WCHAR* name);
    void SetContainerName(const WCHAR* name);
    void SetKeySpec(int keySpec);
    void SetKeyType(int keyType);

    // The base64 request for the stored key type, or nullptr after a report.
    CWideText CreateRequest(const WCHAR* subject);
    CWideText CreateRSARequest(const WCHAR* subject);
    CWideText CreateSM2Request(const WCHAR* subject);

    // The context of the named container and a new key pair in it, the first step of each
    // request; `key` empty after a report.
    struct CRequestKey {
        CProvHandle provider;
        CKeyHandle key;
    };
    CRequestKey MakeRequestKey();

    // The named container, opened or else created; empty after a report.
    CProvHandle AcquireEnrollContext();
    // A new key pair of the stored key spec and type in the context's container; empty after a
    // report. The pair stays in the container when the handle is destroyed.
    CKeyHandle GenerateKeyPair(HCRYPTPROV provider);

    // Sets the base64 certificate on the stored container's key; false on failure (after a report
    // unless the text is not base64).
    bool ImportCert(const WCHAR* certificate);

    WCHAR m_wszProvider[kNameSize];   // CSP name, at most 259 characters
    WCHAR m_wszContainer[kNameSize];  // key container name, at most 259 characters
    DWORD m_dwKeySpec;                // 1 AT_KEYEXCHANGE, 2 AT_SIGNATURE
    DWORD m_dwKeyType;                // 0 RSA-1024, 1 RSA-2048, 2 SM2
};

// A new wide copy of narrow text in the system ANSI code page, or nullptr.
CWideText NewWideText(const char* text);

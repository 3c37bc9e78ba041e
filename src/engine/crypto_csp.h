// CCryptoCSP: the engine object behind one signing, verification or listing operation. It is
// created for a single script call, acquires the default provider context, finds the certificate
// it needs, does the work, and releases everything when it goes, in this order: signer
// certificate, issuer certificate, provider context, provider list (the members are declared in
// the reverse order).
#pragma once

#include <cstdint>

#include "engine/crypto_handles.h"
#include "util/ordered_list.h"
#include "util/win32.h"

// One name of the provider filter: at most 254 characters, lower-cased, zero-terminated.
struct CProviderName {
    char szName[255];
};

// Data to sign handed over in pieces (a file read in chunks), so that no copy of all of it is
// needed. Next points at the next piece and gives its size: 0 at the end, -1 after a report.
class CSignSource {
  public:
    virtual ~CSignSource() = default;
    virtual int64_t Next(const BYTE** piece) = 0;
};

class CCryptoCSP {
  public:
    CCryptoCSP();
    virtual ~CCryptoCSP();
    CCryptoCSP(const CCryptoCSP&) = delete;
    CCryptoCSP& operator=(const CCryptoCSP&) = delete;

    void SetHashAlgid(ALG_ID algid) { m_hashAlgid = algid; }
    ALG_ID GetHashAlgid() const { return m_hashAlgid; }

    // Provider context and certificate lookup.
    BOOL AcquireContext();
    void ReleaseContext();
    int CSPGetSignerCert(const char* serial);
    int GetIssuerCert(char* serial);  // folds serial to lower case in place
    PCCERT_CONTEXT GetIssuerCertFromStore(HCERTSTORE store, char* serial);
    void FreeSignerCert();
    void FreeIssuerCert();

    // Message signing and verification. Buffers are malloc()ed and owned by the caller.
    BYTE* CSPSignData(const BYTE* data, DWORD length, DWORD* signatureLength);
    BYTE* CSPSignData(CSignSource& source, DWORD* signatureLength);
    BYTE* CSPPKCS7Data(const BYTE* data, DWORD length, DWORD* messageLength);
    char* CSPVerifyPKCS7(const BYTE* message, DWORD length);
    HCRYPTKEY GetVerifyKeyFromCert(const char* certificateBase64);
    char* CSPVerifySignature(const char* data, const char* signatureHex,
                             const char* certificateBase64);

    // Certificate enumeration.
    int GetCertList(BOOL filter, char* output, DWORD* size);     // store "MY"
    int GetSM2CertList(BOOL filter, char* output, DWORD* size);  // store "ORVEN"
    char* GetAllCertList();
    int SetProvider(const char* providerXml);
    char* GetCertListByProvider(const char* providerXml);
    char* getProviderName();
    char* GetSignerSubject();
    char* GetSignerCertBase64();

  private:
    // GetCertList and GetSM2CertList for the system store named.
    int GetStoreCertList(const WCHAR* storeName, BOOL filter, char* output, DWORD* size);
    // The one body of every listing: the entries of one store into a sink (counted, into a fixed
    // buffer, or into a growing text). Returns 0 only without context or store.
    int ListCerts(const WCHAR* storeName, BOOL filter, class CCertListSink& sink);
    // The lists of the stores named, one after another: a new text, or nullptr after a report.
    char* ListStores(const WCHAR* const* storeNames, size_t count, BOOL filter);

  public:
    // What the operation holds, for checks: the provider context (0 before AcquireContext) and
    // the provider filter that SetProvider made.
    HCRYPTPROV Provider() const { return m_prov.get(); }
    const COrderedList<CProviderName>& ProviderFilter() const { return m_providerList; }

  private:
    COrderedList<CProviderName> m_providerList;
    CProvHandle m_prov;
    CCertContext m_issuerCert;
    CCertContext m_signerCert;
    ALG_ID m_hashAlgid = CALG_SHA1;
};

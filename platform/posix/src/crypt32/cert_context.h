// Certificate contexts: the parsed certificate behind a PCCERT_CONTEXT, the entry a store keeps
// for each of its certificates, and the reference-counted context handed out for an entry.
// All of it is guarded by one lock (CertLock); no call here runs long enough to need more.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cert_store.h"
#include "der.h"

namespace quill::posix::cert {

struct ParsedExtension {
    der::Span oid;  // content bytes
    bool critical = false;
    der::Span value;  // OCTET STRING content
};

// Every field of a certificate, as spans into its encoding, read in one walk by ParseCertificate.
struct ParsedCert {
    der::Span tbs;           // TBSCertificate, whole encoding: what the issuer signed
    der::Span signatureAlg;  // outer AlgorithmIdentifier, whole encoding
    der::Span signatureOid;  // its OID, content bytes
    der::Span signature;     // signature BIT STRING content without the unused-bits byte
    DWORD version = 0;       // 0 for v1 (the [0] field absent)
    der::Span serial;        // INTEGER content, most significant byte first
    der::Span tbsAlgOid;     // the TBSCertificate's signature algorithm: OID content bytes
    der::Span tbsAlgParams;  // and its parameters, whole encoding (empty when absent)
    der::Span issuer;        // Name, whole encoding
    der::Span subject;
    int64_t notBefore = 0;  // seconds since 1970
    int64_t notAfter = 0;
    der::Span spki;          // SubjectPublicKeyInfo, whole encoding
    der::Span keyAlgOid;     // its algorithm's OID, content bytes
    der::Span keyAlgParams;  // and parameters, whole encoding (empty when absent)
    der::Span publicKey;     // BIT STRING content: the unused-bits count, then the bits
    der::Span issuerUid;     // [1] and [2] BIT STRING contents, as publicKey; empty when absent
    der::Span subjectUid;
    std::vector<ParsedExtension> extensions;
};

// Parses a DER certificate; false (last error CRYPT_E_ASN1_BADTAG) when it is not one.
bool ParseCertificate(const uint8_t* data, size_t size, ParsedCert* out);

// One parsed certificate: its encoding and the CERT_INFO that Windows fills, pointing into it.
// Built once and never changed, so a store, its copies in other handles and every context of it
// share one.
struct CertData {
    CertData() = default;
    CertData(const CertData&) = delete;
    CertData& operator=(const CertData&) = delete;

    // A parsed copy of a DER certificate; nullptr (last error set) when it is none.
    static std::shared_ptr<const CertData> Parse(const uint8_t* data, size_t size);

    std::vector<uint8_t> encoded;
    ParsedCert parsed;
    CERT_INFO info;
    // CERT_INFO's serial number, least significant byte first: here, or in serialLong when it
    // is longer (the few allocations of a certificate decide how fast a large store loads).
    BYTE serialInline[32];
    std::vector<uint8_t> serialLong;
    std::string oidTexts;  // CERT_INFO's OID texts, each terminated, pointed into
    std::vector<CERT_EXTENSION> exts;
};

// A certificate as a store holds it, or as a context of no store holds it: the parsed
// certificate and its properties. The store's list and every context of the entry share it, so
// a property set through any of them is the certificate's, whoever holds it.
struct Entry {
    std::shared_ptr<const CertData> cert;
    Props props;
    // The key-provider property as CertGetCertificateContextProperty hands it out, with the
    // serialized value it was unpacked from (a listing reads it for every certificate).
    struct UnpackedProvInfo {
        std::vector<uint8_t> from;
        std::vector<BYTE> block;
    };
    std::unique_ptr<UnpackedProvInfo> provInfo;
    uint64_t seq = 0;      // position in the store's order (a system store's: the row id)
    int64_t rowId = 0;     // database row of a system store's certificate, 0 when none
    bool inStore = false;  // still in its store's list (not deleted or replaced)
};

// One certificate context. PCCERT_CONTEXT points at `pub`, the first member.
struct Context {
    CERT_CONTEXT pub;
    uint32_t magic = kMagic;
    int refs = 1;
    std::shared_ptr<Entry> entry;
    StoreRef store;  // the store the context came from; empty for one of no store

    const CertData& cert() const { return *entry->cert; }

    static constexpr uint32_t kMagic = 0x43455254;  // "CERT"
};

std::recursive_mutex& CertLock();

// Context of a valid handle, or nullptr (last error set to E_INVALIDARG).
Context* ContextOf(PCCERT_CONTEXT ctx);

// A new context with one reference for entry, of the given store or of none. Lock held.
Context* NewContext(std::shared_ptr<Entry> entry, Store* store);
// A new context of no store for a DER certificate; nullptr with the last error on failure.
Context* NewContext(const uint8_t* data, size_t size);
// Drops one reference; at zero the context is freed and its store told. Lock held.
void Release(Context* c);

// Serialized form of the key-provider property and back.
std::vector<uint8_t> SerializeKeyProvInfo(const CRYPT_KEY_PROV_INFO& info);
bool KeyProvInfoSize(const std::vector<uint8_t>& value, DWORD* size);
bool UnpackKeyProvInfo(const std::vector<uint8_t>& value, BYTE* out, DWORD size);
// Copies a block UnpackKeyProvInfo laid out at block.data() to out, its pointers moved along.
void CopyKeyProvInfo(const std::vector<BYTE>& block, BYTE* out);

// All properties of a certificate as one blob (for the database) and back.
std::vector<uint8_t> SerializeProps(const Props& props);
bool ParseProps(const uint8_t* data, size_t size, Props* props);

}  // namespace quill::posix::cert

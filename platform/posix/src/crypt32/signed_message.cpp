// Signed messages: CryptSignMessage builds PKCS#7 SignedData around the signature that the
// signer certificate's own provider makes (through the public provider calls, so a vendor
// provider can ask for its PIN), and CryptVerifyMessageSignature takes such messages apart with
// the bounded DER reader. OpenSSL's CMS and PKCS7 signers are not used: they refuse SM2.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "cert_signature.h"
#include "cert_store.h"
#include "crypt_internal.h"
#include "entry_point.h"
#include "quill_ids.h"

namespace quill::posix::cert {

namespace {

// Signing runs from argument checks to one joined content buffer, then to SignContent for the
// signature and BuildMessage for the DER around it. Verification runs the other way:
// ParseSignedData splits the message, ParseSignerInfo reads the requested signer, a certificate is
// found by issuer and serial, and SignedBytes and CheckSignature decide. Both directions look up
// the digest in one table, so an algorithm missing from it can be neither signed nor verified.
// Helpers report failure through the thread's last error, which later cleanup must not overwrite.
// One process-wide slot remembers the last verified message, under its own mutex.
const char kOidData[] = "1.2.840.113549.1.7.1";
const char kOidSignedData[] = "1.2.840.113549.1.7.2";
const char kOidMessageDigest[] = "1.2.840.113549.1.9.4";
constexpr ALG_ID kCalgSm3 = quill::ids::kAlgSm3;

// The algorithm identifiers a message names its digest by: a hash or a signature algorithm.
// Messages carry the one the signer was given, as Windows writes them.
struct HashAlg {
    const char* oid;
    ALG_ID algId;        // what the provider hashes with
    const char* digest;  // OpenSSL's name, for checking
};

// Several identifiers lead to the same hash, since a signer may name either the bare digest or the
// signature algorithm. For example 2.16.840.1.101.3.4.2.1 and 1.2.840.113549.1.1.11 both end at
// CALG_SHA_256 and "SHA256".
const HashAlg kHashAlgs[] = {
    {"1.2.840.113549.2.5", CALG_MD5, "MD5"},
    {"1.2.840.113549.1.1.4", CALG_MD5, "MD5"},
    {"1.3.14.3.2.26", CALG_SHA1, "SHA1"},
    {"1.2.840.113549.1.1.5", CALG_SHA1, "SHA1"},
    {"1.3.14.3.2.29", CALG_SHA1, "SHA1"},
    {"2.16.840.1.101.3.4.2.1", CALG_SHA_256, "SHA256"},
    {"1.2.840.113549.1.1.11", CALG_SHA_256, "SHA256"},
    {"2.16.840.1.101.3.4.2.2", CALG_SHA_384, "SHA384"},
    {"1.2.840.113549.1.1.12", CALG_SHA_384, "SHA384"},
    {"2.16.840.1.101.3.4.2.3", CALG_SHA_512, "SHA512"},
    {"1.2.840.113549.1.1.13", CALG_SHA_512, "SHA512"},
    {"1.2.156.10197.1.401", kCalgSm3, "SM3"},
    {"1.2.156.10197.1.501", kCalgSm3, "SM3"},
};

// Compares the whole dotted text and returns a pointer into the static table, so the caller frees
// nothing. Null means the algorithm is unknown, and both callers turn that into
// CRYPT_E_UNKNOWN_ALGO.
const HashAlg* FindHashAlg(const std::string& oid) {
    for (const HashAlg& h : kHashAlgs)
        if (oid == h.oid)
            return &h;
    return nullptr;
}

// Sets the last error and returns false in one step, so that parsing code can leave with "return
// Fail(...)".
bool Fail(HRESULT error) {
    SetLastError(static_cast<DWORD>(error));
    return false;
}

// An AlgorithmIdentifier with the given parameters, or NULL ones when there are none (as
// Windows and Wine write them). False when the parameters are not one DER element.
bool AlgorithmId(der::Writer* w, const char* oid, der::Span params) {
    der::Writer alg;
    if (!alg.Oid(oid))
        return false;
    if (params.size == 0) {
        alg.Null();
    } else {
        // Caller-supplied parameters are copied in raw, so they must be exactly one element or
        // they would shift what follows them. The bytes 05 00 pass; 05 00 05 00 leave two bytes in
        // the reader and are refused.
        der::Reader r(params);
        der::Element e;
        if (!r.Next(&e) || !r.empty())
            return false;
        alg.Raw(params);
    }
    w->Add(der::kSequence, alg);
    return true;
}

// The signature algorithm a signer's certificate names: its public key's AlgorithmIdentifier
// (rsaEncryption for RSA, id-ecPublicKey with the SM2 curve for SM2), with NULL parameters when
// it has none. False when the certificate's key information is malformed.
bool KeyAlgorithmId(der::Writer* w, const ParsedCert& cert) {
    std::string oid;
    return der::OidToText(cert.keyAlgOid, &oid) && AlgorithmId(w, oid.c_str(), cert.keyAlgParams);
}

// The whole SignedData message around a signature of the given bytes; empty when an algorithm
// identifier cannot be written.
std::vector<uint8_t> BuildMessage(const CRYPT_ALGORITHM_IDENTIFIER& hash, const Context& signer,
                                  const std::vector<const Context*>& certs, bool detached,
                                  const std::vector<uint8_t>& content,
                                  const std::vector<uint8_t>& signature) {
    der::Writer digestAlgs, encap, certSet, signerInfo, signerInfos, sd, outer, info;
    const der::Span hashParams{hash.Parameters.pbData, hash.Parameters.cbData};
    if (!AlgorithmId(&digestAlgs, hash.pszObjId, hashParams))
        return {};

    // A detached message carries just the content type here. Otherwise the content follows as an
    // OCTET STRING inside an explicit [0] tag, so that tag wraps a complete element.
    der::Writer encapInner;
    encapInner.Oid(kOidData);
    if (!detached) {
        der::Writer octets;
        octets.Add(der::kOctetString, content);
        encapInner.Add(der::ContextTag(0, true), octets);
    }
    encap.Add(der::kSequence, encapInner);

    // The certificates are copied in their original encoding and in the caller's order. Encoding
    // them anew could change bytes that their own signatures cover.
    for (const Context* c : certs)
        certSet.Raw(c->cert().encoded.data(), c->cert().encoded.size());

    // The signer is named by issuer and serial number, both taken byte for byte from its
    // certificate, because SignerMatches later compares them as raw bytes.
    der::Writer ias;
    ias.Raw(signer.cert().parsed.issuer);
    ias.Add(der::kInteger, signer.cert().parsed.serial.data, signer.cert().parsed.serial.size);
    signerInfo.SmallInteger(1);
    signerInfo.Add(der::kSequence, ias);
    if (!AlgorithmId(&signerInfo, hash.pszObjId, hashParams) ||
        !KeyAlgorithmId(&signerInfo, signer.cert().parsed))
        return {};
    signerInfo.Add(der::kOctetString, signature);
    signerInfos.Add(der::kSequence, signerInfo);

    // The order of these fields is fixed by the format, and ParseSignedData reads them in the same
    // order: version, digest algorithms, content, optional certificates, signer infos.
    sd.SmallInteger(1);
    sd.Add(der::kSet, digestAlgs);
    sd.Raw(encap.bytes().data(), encap.bytes().size());
    // With no certificates the optional field is left out altogether. When present, the [0] tag
    // stands in place of the SET tag, so the certificates follow it directly without a SET of
    // their own.
    if (!certs.empty())
        sd.Add(der::ContextTag(0, true), certSet);
    sd.Add(der::kSet, signerInfos);

    der::Writer sdSeq;
    sdSeq.Add(der::kSequence, sd);
    info.Oid(kOidSignedData);
    info.Add(der::ContextTag(0, true), sdSeq);
    outer.Add(der::kSequence, info);
    // The bytes are moved out of the local writer. A finished message is never empty, which is why
    // an empty result can stand for failure.
    return std::move(outer.bytes());
}

struct ProvRelease {
    HCRYPTPROV h = 0;
    ~ProvRelease() {
        if (h != 0)
            CryptReleaseContext(h, 0);
    }
};
struct HashRelease {
    HCRYPTHASH h = 0;
    ~HashRelease() {
        if (h != 0)
            CryptDestroyHash(h);
    }
};

// The signature in the message's form, made by the signer's own provider and container; with
// sizeOnly, a placeholder of the largest size the signature can have.
bool SignContent(PCCERT_CONTEXT signerCert, bool sm2, ALG_ID algId,
                 const std::vector<uint8_t>& content, bool sizeOnly,
                 std::vector<uint8_t>* signature) {
    DWORD infoSize = 0;
    if (!CertGetCertificateContextProperty(signerCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                           &infoSize))
        return Fail(CRYPT_E_NO_KEY_PROPERTY);
    // The property is a structure followed by the strings it points to, all in this one buffer.
    // The block must therefore outlive each use of info, the signing call at the end included.
    std::vector<uint8_t> block(infoSize);
    if (!CertGetCertificateContextProperty(signerCert, CERT_KEY_PROV_INFO_PROP_ID, block.data(),
                                           &infoSize))
        return Fail(CRYPT_E_NO_KEY_PROPERTY);
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    // The order of these two matters: locals are destroyed in reverse, so the hash goes before the
    // provider context it was created in.
    ProvRelease prov;
    HashRelease hash;
    // A provider type of 0 is replaced by PROV_RSA_FULL. Only the machine keyset and silent flags
    // are passed on; other bits stored with the property are masked out, so they cannot change how
    // the container is opened.
    if (!CryptAcquireContextW(&prov.h, info->pwszContainerName, info->pwszProvName,
                              info->dwProvType != 0 ? info->dwProvType : PROV_RSA_FULL,
                              info->dwFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT)))
        return false;
    if (!CryptCreateHash(prov.h, algId, 0, 0, &hash.h) ||
        !CryptHashData(hash.h, content.data(), static_cast<DWORD>(content.size()), 0))
        return false;
    DWORD size = 0;
    if (!CryptSignHashW(hash.h, info->dwKeySpec, nullptr, 0, nullptr, &size))
        return false;
    if (size == 0)
        return Fail(NTE_BAD_SIGNATURE);
    // The bytes are zeros and only their number counts. An SM2 signature in DER varies in length
    // with its two integers, so the query reports the upper bound and the real message may come
    // out shorter. An RSA signature has the announced size.
    if (sizeOnly) {
        signature->assign(sm2 ? size_t{quill::ids::kSm2DerSignatureMax} : size, 0);
        return true;
    }
    std::vector<uint8_t> raw(size);
    if (!CryptSignHashW(hash.h, info->dwKeySpec, nullptr, 0, raw.data(), &size))
        return false;
    // The provider writes the final size back into size, so the buffer is cut to what was really
    // produced before it is converted or reversed.
    raw.resize(size);
    if (sm2)
        return quill::posix::Sm2RawToDer(raw.data(), size, signature);
    // CryptoAPI gives RSA signatures least significant byte first; PKCS#7 wants them big-endian.
    signature->assign(raw.rbegin(), raw.rend());
    return true;
}

// PublicKeyOf hands over a key that must be freed here. A key that cannot be read gives null,
// which counts as not SM2, and freeing null does nothing.
bool KeyIsSm2(const Context& c) {
    EVP_PKEY* key = PublicKeyOf(c.cert().parsed);
    bool sm2 = key != nullptr && quill::posix::IsSm2Key(key);
    EVP_PKEY_free(key);
    return sm2;
}

// A parsed SignedData: the content, and spans into the message, valid while the message is.
struct SignedData {
    std::vector<uint8_t> content;
    std::vector<der::Element> certs;
    std::vector<der::Element> signerInfos;
};

// Descends one layer at a time, with a new reader over the content of the element just read. A
// structural error gives CRYPT_E_ASN1_BADTAG, while a well-formed message of another content type
// gives CRYPT_E_UNEXPECTED_MSG_TYPE, so callers can tell the two apart.
bool ParseSignedData(const uint8_t* data, size_t size, SignedData* out) {
    der::Reader top(data, size);
    der::Element ci, oid, explicitSd, sd, e;
    std::string text;
    if (!top.Expect(der::kSequence, &ci))
        return Fail(CRYPT_E_ASN1_BADTAG);
    der::Reader r(ci.content);
    if (!r.Expect(der::kOid, &oid) || !der::OidToText(oid.content, &text))
        return Fail(CRYPT_E_ASN1_BADTAG);
    if (text != kOidSignedData)
        return Fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
    if (!r.Expect(der::ContextTag(0, true), &explicitSd))
        return Fail(CRYPT_E_ASN1_BADTAG);
    der::Reader x(explicitSd.content);
    if (!x.Expect(der::kSequence, &sd))
        return Fail(CRYPT_E_ASN1_BADTAG);
    der::Reader s(sd.content);
    der::Element version, digestAlgs, encap, certs, signerInfos;
    if (!s.Expect(der::kInteger, &version) || !s.Expect(der::kSet, &digestAlgs) ||
        !s.Expect(der::kSequence, &encap))
        return Fail(CRYPT_E_ASN1_BADTAG);
    der::Reader en(encap.content);
    if (!en.Expect(der::kOid, &e))
        return Fail(CRYPT_E_ASN1_BADTAG);
    out->content.clear();
    // This flag is reused for each optional field, so it must be tested before the next Optional
    // call. Without the [0] field, as in a detached message, the content stays empty.
    bool present = false;
    der::Element explicitContent;
    if (!en.Optional(der::ContextTag(0, true), &explicitContent, &present))
        return Fail(CRYPT_E_ASN1_BADTAG);
    if (present) {
        // Streamed messages cut the content into pieces of a constructed OCTET STRING.
        der::Reader c(explicitContent.content);
        der::Element octets;
        if (!c.Next(&octets) || !der::OctetStringValue(octets, &out->content))
            return Fail(CRYPT_E_ASN1_BADTAG);
    }
    if (!s.Optional(der::ContextTag(0, true), &certs, &present))
        return Fail(CRYPT_E_ASN1_BADTAG);
    if (present) {
        der::Reader list(certs.content);
        while (!list.empty()) {
            if (!list.Next(&e))
                return Fail(CRYPT_E_ASN1_BADTAG);
            if (e.tag == der::kSequence)
                out->certs.push_back(e);  // other choices are skipped
        }
    }
    // Steps over an optional [1] field, where revocation lists go, without using it. Without this
    // step the reader would still stand on that field and the SET of signer infos would not be
    // found.
    if (!s.Optional(der::ContextTag(1, true), &e, &present))
        return Fail(CRYPT_E_ASN1_BADTAG);
    if (!s.Expect(der::kSet, &signerInfos))
        return Fail(CRYPT_E_ASN1_BADTAG);
    der::Reader list(signerInfos.content);
    while (!list.empty()) {
        // The entries are only cut apart here. ParseSignerInfo looks inside just the one the
        // caller asked for, so a signer of an unsupported kind does not get in the way of the
        // others.
        if (!list.Expect(der::kSequence, &e))
            return Fail(CRYPT_E_ASN1_BADTAG);
        out->signerInfos.push_back(e);
    }
    return true;
}

// The spans point into the message, as those of SignedData do. The issuer keeps its tag and length
// while the serial is content alone, the same forms in which ParsedCert holds them, so the two can
// be compared directly.
struct SignerInfo {
    der::Span issuer;  // Name, whole encoding
    der::Span serial;  // INTEGER content
    std::string digestOid;
    bool hasAttrs = false;
    der::Element attrs;  // [0] IMPLICIT SET OF Attribute
    der::Span signature;
};

bool ParseSignerInfo(const der::Element& e, SignerInfo* out) {
    der::Reader r(e.content);
    der::Element version, sid, issuer, serial, alg, oid, encAlg, sig;
    if (!r.Expect(der::kInteger, &version) || !r.Next(&sid))
        return Fail(CRYPT_E_ASN1_BADTAG);
    // The signer identifier is a choice: a SEQUENCE holds issuer and serial number, another tag
    // means a different way of naming the signer, which cannot be matched by SignerMatches.
    if (sid.tag != der::kSequence)
        return Fail(CRYPT_E_SIGNER_NOT_FOUND);  // key-id signers
    der::Reader s(sid.content);
    if (!s.Expect(der::kSequence, &issuer) || !s.Expect(der::kInteger, &serial) || !s.empty())
        return Fail(CRYPT_E_ASN1_BADTAG);
    out->issuer = issuer.whole;
    out->serial = serial.content;
    if (!r.Expect(der::kSequence, &alg))
        return Fail(CRYPT_E_ASN1_BADTAG);
    der::Reader a(alg.content);
    if (!a.Expect(der::kOid, &oid) || !der::OidToText(oid.content, &out->digestOid))
        return Fail(CRYPT_E_ASN1_BADTAG);
    // The attributes are optional, but the signature algorithm and the signature must follow. The
    // algorithm is read only to move past it: the check relies on the certificate's key and the
    // digest found above.
    if (!r.Optional(der::ContextTag(0, true), &out->attrs, &out->hasAttrs) ||
        !r.Expect(der::kSequence, &encAlg) || !r.Expect(der::kOctetString, &sig))
        return Fail(CRYPT_E_ASN1_BADTAG);
    out->signature = sig.content;
    return true;
}

// The size test for zero keeps memcmp from being called with null pointers, which empty spans may
// hold.
bool SameSpan(der::Span a, der::Span b) {
    return a.size == b.size && (a.size == 0 || memcmp(a.data, b.data, a.size) == 0);
}

// The bytes the signature covers: the content itself, or, with authenticated attributes, their
// DER as a SET, after the messageDigest attribute is found to match the content.
bool SignedBytes(const SignerInfo& si, const HashAlg& hash, der::Span content,
                 std::vector<uint8_t>* out) {
    if (!si.hasAttrs) {
        out->assign(content.data, content.data + content.size);
        return true;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdSize = 0;
    // The fetch gives null when the loaded OpenSSL providers do not offer the digest; the hash
    // call is then skipped and the result is CRYPT_E_UNKNOWN_ALGO. The fetched object is released
    // on both paths.
    EVP_MD* alg = EVP_MD_fetch(nullptr, hash.digest, nullptr);
    bool hashed =
        alg != nullptr && EVP_Digest(content.data, content.size, md, &mdSize, alg, nullptr);
    EVP_MD_free(alg);
    if (!hashed)
        return Fail(CRYPT_E_UNKNOWN_ALGO);
    // Starts as false, so attributes without a messageDigest fail with CRYPT_E_HASH_VALUE just as
    // a wrong digest does.
    bool digestMatches = false;
    der::Reader attrs(si.attrs.content);
    der::Element attr;
    while (!attrs.empty()) {
        if (!attrs.Expect(der::kSequence, &attr))
            return Fail(CRYPT_E_ASN1_BADTAG);
        der::Reader a(attr.content);
        der::Element oid, values, value;
        std::string text;
        if (!a.Expect(der::kOid, &oid) || !der::OidToText(oid.content, &text) ||
            !a.Expect(der::kSet, &values))
            return Fail(CRYPT_E_ASN1_BADTAG);
        if (text != kOidMessageDigest)
            continue;
        der::Reader v(values.content);
        if (!v.Expect(der::kOctetString, &value))
            return Fail(CRYPT_E_ASN1_BADTAG);
        digestMatches = SameSpan(value.content, {md, mdSize});
    }
    if (!digestMatches)
        return Fail(CRYPT_E_HASH_VALUE);
    // In the message the attributes carry the implicit [0] tag, but the signature is made over
    // them with the SET tag. Both tags are one byte, so only the first changes, from A0 to 31,
    // while length and content stay. The change is made in a copy because the message belongs to
    // the caller.
    out->assign(si.attrs.whole.data, si.attrs.whole.data + si.attrs.whole.size);
    (*out)[0] = der::kSet;
    return true;
}

// The last message whose signature checked out (without a signer callback, so its own
// certificates decided): callers ask for the content's size, then for the content, and the
// second call need not check the same bytes again. Bounded, so a large message is not kept.
class VerifiedMessage {
  public:
    // Compares the full message and the signer index, so a change of a single byte or a different
    // signer leads to a new check. The test for size 0 keeps the initially empty slot from
    // matching.
    bool Matches(const BYTE* message, DWORD size, DWORD signer) {
        std::lock_guard<std::mutex> lock(mutex_);
        return signer == signer_ && size == bytes_.size() && size != 0 &&
               memcmp(message, bytes_.data(), size) == 0;
    }
    void Remember(const BYTE* message, DWORD size, DWORD signer) {
        // A message of up to 1 << 20 = 1048576 bytes is kept. A larger one leaves the slot as it
        // is, so the earlier message can still match, and the large one is verified anew on each
        // call.
        if (size > kMaxKept)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.assign(message, message + size);
        signer_ = signer;
    }

  private:
    static constexpr DWORD kMaxKept = 1 << 20;
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    DWORD signer_ = 0;
};

// The slot is shared by all threads of the process. C++ makes the creation of a local static
// thread-safe, and the mutex inside guards it afterwards.
VerifiedMessage& LastVerified() {
    static VerifiedMessage last;
    return last;
}

bool SignerMatches(const Context& c, const SignerInfo& si) {
    return SameSpan(c.cert().parsed.issuer, si.issuer) &&
           SameSpan(c.cert().parsed.serial, si.serial);
}

// Whether the signer certificate's key made the signer's signature over the signed bytes
// (NTE_BAD_SIGNATURE when not).
bool CheckSignature(PCCERT_CONTEXT signerCert, const HashAlg& hash, const SignerInfo& si,
                    const std::vector<uint8_t>& signedBytes) {
    EVP_PKEY* key = nullptr;
    {
        // The lock covers only the access to the certificate context. The key taken from it
        // belongs to this function, so the slow signature check runs without holding up other
        // certificate calls.
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        Context* c = ContextOf(signerCert);
        key = c != nullptr ? PublicKeyOf(c->cert().parsed) : nullptr;
    }
    bool ok =
        key != nullptr && VerifySignature(key, hash.digest, signedBytes.data(), signedBytes.size(),
                                          si.signature.data, si.signature.size);
    EVP_PKEY_free(key);
    if (!ok)
        SetLastError(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    return ok;
}

}  // namespace

}  // namespace quill::posix::cert

using namespace quill::posix;
using namespace quill::posix::cert;

using quill::posix::Channel;
using quill::posix::Guard;

// CryptSignMessage without the firewall.
static BOOL CryptSignMessageBody(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                                 DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                 DWORD rgcbToBeSigned[], BYTE* pbSignedBlob, DWORD* pcbSignedBlob) {
    // An embedded message takes exactly one content buffer. A detached one may have several, or
    // none, in which case the two arrays may be null.
    if (pSignPara == nullptr || pcbSignedBlob == nullptr ||
        pSignPara->cbSize < sizeof(CRYPT_SIGN_MESSAGE_PARA) ||
        GET_CMSG_ENCODING_TYPE(pSignPara->dwMsgEncodingType) != PKCS_7_ASN_ENCODING ||
        pSignPara->pSigningCert == nullptr || (cToBeSigned != 0 && rgcbToBeSigned == nullptr) ||
        (cToBeSigned != 0 && rgpbToBeSigned == nullptr) ||
        (!fDetachedSignature && cToBeSigned != 1)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (pSignPara->cAuthAttr != 0 || pSignPara->cUnauthAttr != 0 || pSignPara->cMsgCrl != 0) {
        // Messages with attributes or CRLs are not built by this layer.
        SetLastError(static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        return FALSE;
    }
    const HashAlg* hash = pSignPara->HashAlgorithm.pszObjId != nullptr
                              ? FindHashAlg(pSignPara->HashAlgorithm.pszObjId)
                              : nullptr;
    if (hash == nullptr) {
        SetLastError(static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO));
        return FALSE;
    }
    std::vector<uint8_t> content;
    // The pieces are joined because the signature covers them as one run of bytes: pieces of 3 and
    // 5 bytes are hashed as 8. A null piece is accepted when its length is 0.
    for (DWORD i = 0; i < cToBeSigned; ++i) {
        if (rgcbToBeSigned[i] != 0 && rgpbToBeSigned[i] == nullptr) {
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return FALSE;
        }
        if (rgcbToBeSigned[i] != 0)
            content.insert(content.end(), rgpbToBeSigned[i], rgpbToBeSigned[i] + rgcbToBeSigned[i]);
    }
    Context* signer;
    std::vector<const Context*> certs;
    {
        std::lock_guard<std::recursive_mutex> lock(CertLock());
        signer = ContextOf(pSignPara->pSigningCert);
        if (signer == nullptr)
            return FALSE;
        // Only the certificates listed by the caller go into the message; the signing certificate
        // is not added by itself. If it is not listed, a verifier without a callback finds no
        // matching certificate and gets CRYPT_E_NOT_FOUND.
        for (DWORD i = 0; i < pSignPara->cMsgCert; ++i) {
            Context* c =
                pSignPara->rgpMsgCert != nullptr ? ContextOf(pSignPara->rgpMsgCert[i]) : nullptr;
            if (c == nullptr) {
                SetLastError(static_cast<DWORD>(E_INVALIDARG));
                return FALSE;
            }
            certs.push_back(c);
        }
    }
    bool sm2 = KeyIsSm2(*signer);
    std::vector<uint8_t> signature;
    // Only a null output buffer makes this a size query. With a buffer, whatever its size, the
    // provider really signs.
    if (!SignContent(pSignPara->pSigningCert, sm2, hash->algId, content, pbSignedBlob == nullptr,
                     &signature))
        return FALSE;
    std::vector<uint8_t> message = BuildMessage(pSignPara->HashAlgorithm, *signer, certs,
                                                fDetachedSignature != FALSE, content, signature);
    if (message.empty()) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    return quill::posix::ReturnBytes(quill::posix::kCrypt32Sizes, message.data(), message.size(),
                                     pbSignedBlob, pcbSignedBlob);
}

extern "C" BOOL WINAPI CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                                        DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                        DWORD rgcbToBeSigned[], BYTE* pbSignedBlob,
                                        DWORD* pcbSignedBlob) {
    const Call call = Called(__func__, pSignPara, fDetachedSignature, cToBeSigned, rgpbToBeSigned,
                             rgcbToBeSigned, pbSignedBlob, pcbSignedBlob);
    return Guard(Channel::kMsg, call, FALSE, [&] {
        return CryptSignMessageBody(pSignPara, fDetachedSignature, cToBeSigned, rgpbToBeSigned,
                                    rgcbToBeSigned, pbSignedBlob, pcbSignedBlob);
    });
}

// CryptVerifyMessageSignature without the firewall.
static BOOL CryptVerifyMessageSignatureBody(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                            DWORD dwSignerIndex, const BYTE* pbSignedBlob,
                                            DWORD cbSignedBlob, BYTE* pbDecoded, DWORD* pcbDecoded,
                                            PCCERT_CONTEXT* ppSignerCert) {
    // Cleared before the first check, so that no failure below leaves the caller with a stale
    // pointer to free.
    if (ppSignerCert != nullptr)
        *ppSignerCert = nullptr;
    if (pVerifyPara == nullptr || pVerifyPara->cbSize < sizeof(CRYPT_VERIFY_MESSAGE_PARA) ||
        GET_CMSG_ENCODING_TYPE(pVerifyPara->dwMsgAndCertEncodingType) != PKCS_7_ASN_ENCODING ||
        (pbSignedBlob == nullptr && cbSignedBlob != 0)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // A null message of size 0 passes the argument check above and ends here, with an end-of-data
    // error and not E_INVALIDARG.
    if (cbSignedBlob == 0) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_EOD));  // the message ends before it begins
        return FALSE;
    }
    SignedData sd;
    if (!ParseSignedData(pbSignedBlob, cbSignedBlob, &sd))
        return FALSE;
    // The index counts from 0, so a message with one signer accepts only 0. A message without
    // signer infos fails here for each index.
    if (dwSignerIndex >= sd.signerInfos.size()) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NO_SIGNER));
        return FALSE;
    }
    SignerInfo si;
    if (!ParseSignerInfo(sd.signerInfos[dwSignerIndex], &si))
        return FALSE;
    const HashAlg* hash = FindHashAlg(si.digestOid);
    if (hash == nullptr) {
        SetLastError(static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO));
        return FALSE;
    }

    // The message's certificates in a store of their own; the signer's context comes from it.
    HCERTSTORE store = OpenMemoryStore();
    // A certificate from which no context can be made is passed over. The message fails only if
    // the signer's own certificate is then not found.
    for (const der::Element& e : sd.certs) {
        Context* c = NewContext(e.whole.data, e.whole.size);
        if (c != nullptr)
            AddContext(store, c, CERT_STORE_ADD_ALWAYS, nullptr);
    }
    PCCERT_CONTEXT signerCert = nullptr;
    if (pVerifyPara->pfnGetSignerCertificate != nullptr) {
        CERT_INFO id = {};
        // CryptoAPI keeps serial numbers least significant byte first and DER the other way round,
        // so 01 A2 in the message becomes A2 01 for the callback. The id points into this vector
        // and into the message, so it holds only during the call.
        std::vector<uint8_t> serialLE(si.serial.data, si.serial.data + si.serial.size);
        std::reverse(serialLE.begin(), serialLE.end());
        id.Issuer.cbData = static_cast<DWORD>(si.issuer.size);
        id.Issuer.pbData = const_cast<BYTE*>(si.issuer.data);
        id.SerialNumber.cbData = static_cast<DWORD>(serialLE.size());
        id.SerialNumber.pbData = serialLE.data();
        signerCert = pVerifyPara->pfnGetSignerCertificate(
            pVerifyPara->pvGetArg, pVerifyPara->dwMsgAndCertEncodingType, &id, store);
    } else {
        PCCERT_CONTEXT c = nullptr;
        // Each enumeration call frees the context passed in and returns the next one. Leaving the
        // loop at a match skips that call, so the reference to c remains and passes to signerCert.
        // The lock is taken anew for each certificate and is released before the next enumeration
        // call.
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
            std::lock_guard<std::recursive_mutex> lock(CertLock());
            if (SignerMatches(*ContextOf(c), si)) {
                signerCert = c;
                break;
            }
        }
    }
    CertCloseStore(store, 0);  // the signer's context, if any, keeps it alive
    if (signerCert == nullptr) {
        // As Windows' own lookup reports it; a caller's lookup may have said why itself.
        if (pVerifyPara->pfnGetSignerCertificate == nullptr || GetLastError() == ERROR_SUCCESS)
            SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
    }

    // Only results reached with the message's own certificates are remembered. A callback may
    // return another certificate for the same bytes, so its answer is checked each time.
    const bool ownCertificates = pVerifyPara->pfnGetSignerCertificate == nullptr;
    bool ok = true;
    if (!ownCertificates || !LastVerified().Matches(pbSignedBlob, cbSignedBlob, dwSignerIndex)) {
        std::vector<uint8_t> signedBytes;
        // The && keeps the more exact error: if the digest does not match, CheckSignature is not
        // run and cannot replace CRYPT_E_HASH_VALUE with its own code.
        ok = SignedBytes(si, *hash, {sd.content.data(), sd.content.size()}, &signedBytes) &&
             CheckSignature(signerCert, *hash, si, signedBytes);
        if (ok && ownCertificates)
            LastVerified().Remember(pbSignedBlob, cbSignedBlob, dwSignerIndex);
    }
    if (ok && pcbDecoded != nullptr) {
        // The content is released only after the signature has been accepted. With 25 bytes of
        // content, a null buffer succeeds and reports 25, while a buffer of 10 fails with
        // ERROR_MORE_DATA, copies nothing and also reports 25.
        DWORD size = static_cast<DWORD>(sd.content.size());
        if (pbDecoded != nullptr && *pcbDecoded < size) {
            SetLastError(ERROR_MORE_DATA);
            ok = false;
        } else if (pbDecoded != nullptr && size != 0) {
            memcpy(pbDecoded, sd.content.data(), size);
        }
        *pcbDecoded = size;
    }
    if (ok && ppSignerCert != nullptr) {
        *ppSignerCert = signerCert;
        // The reference to the signer's context passes to the caller, who must free it. On the
        // other paths it is freed below.
        return TRUE;
    }
    // The error is saved around the release because freeing the context may change it, and the
    // wrapper then reads it to decide whether the reported size stays.
    DWORD error = GetLastError();
    CertFreeCertificateContext(signerCert);
    SetLastError(error);
    return ok ? TRUE : FALSE;
}

extern "C" BOOL WINAPI CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                                   DWORD dwSignerIndex, const BYTE* pbSignedBlob,
                                                   DWORD cbSignedBlob, BYTE* pbDecoded,
                                                   DWORD* pcbDecoded,
                                                   PCCERT_CONTEXT* ppSignerCert) {
    const Call call = Called(__func__, pVerifyPara, dwSignerIndex, pbSignedBlob, cbSignedBlob,
                             pbDecoded, pcbDecoded, ppSignerCert);
    return Guard(Channel::kMsg, call, FALSE, [&] {
        // The size is adjusted here and not in the body, so that each of the body's early returns
        // is covered.
        BOOL ok =
            CryptVerifyMessageSignatureBody(pVerifyPara, dwSignerIndex, pbSignedBlob, cbSignedBlob,
                                            pbDecoded, pcbDecoded, ppSignerCert);
        // A failure leaves no content size, but for the size a content buffer lacked.
        if (!ok && pcbDecoded != nullptr && GetLastError() != ERROR_MORE_DATA)
            *pcbDecoded = 0;
        return ok;
    });
}

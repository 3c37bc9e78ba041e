// Shared by the provider conformance tests: the owners of provider, key and hash handles
// (tests/support), and small helpers for the two-call size protocol. Written against the Win32 API
// only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conformance.h"
#include "support/handles.h"
#include "support/last_error.h"

namespace prov {

inline const WCHAR kEnhanced[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
inline const WCHAR kSm2Provider[] = L"Quillmark SM2 Cryptographic Service Provider";
constexpr ALG_ID kSm2KeyExchange = 0xBE00, kSm2Signature = 0x3E00, kSm3 = 0x800F;
constexpr char kSm2Skip[] = "Wine has no SM2 provider";

// The project's owners: a provider context released with flags 0, keys and hashes destroyed.
using support::Hash;
using support::Key;
using support::Prov;

using Bytes = std::vector<BYTE>;

// A 32-bit key parameter (KP_ALGID, KP_KEYLEN, ...), or 0 when the key does not answer it.
inline DWORD KeyDword(HCRYPTKEY key, DWORD param) {
    DWORD value = 0, size = sizeof value;
    if (!CryptGetKeyParam(key, param, reinterpret_cast<BYTE*>(&value), &size, 0))
        return 0;
    return value;
}

// Whether checking a signature against a key that did not make it was refused as it should be:
// NTE_BAD_SIGNATURE. Wine's rsaenh answers NTE_FAIL instead when the signature, read as a number,
// is not below that key's modulus (about half the time); the verdict is the same refusal.
inline bool RefusedByOtherKey(DWORD result) {
    return result == static_cast<DWORD>(NTE_BAD_SIGNATURE) ||
           (conformance::UnderWine() && result == static_cast<DWORD>(NTE_FAIL));
}

// A container name unique to the test program and case, so programs sharing one Wine prefix
// never meet.
inline std::wstring ContainerName(const char* program, const char* name) {
    std::string text = std::string("quill-") + program + "-" + name;
    return std::wstring(text.begin(), text.end());
}

// Acquires an existing container or creates it, after removing any leftover of an earlier run.
inline bool FreshContainer(Prov* prov, const std::wstring& name,
                           const WCHAR* provider = kEnhanced) {
    HCRYPTPROV dummy = 0;
    CryptAcquireContextW(&dummy, name.c_str(), provider, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    return CryptAcquireContextW(prov->out(), name.c_str(), provider, PROV_RSA_FULL,
                                CRYPT_NEWKEYSET) != FALSE;
}

inline void DeleteContainer(const std::wstring& name, const WCHAR* provider = kEnhanced) {
    HCRYPTPROV dummy = 0;
    CryptAcquireContextW(&dummy, name.c_str(), provider, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
}

// The last error after a call that must fail.
using support::FailureOf;

inline Bytes ExportBlob(HCRYPTKEY key, DWORD type) {
    DWORD size = 0;
    if (!CryptExportKey(key, 0, type, 0, nullptr, &size))
        return {};
    Bytes blob(size);
    if (!CryptExportKey(key, 0, type, 0, blob.data(), &size))
        return {};
    blob.resize(size);
    return blob;
}

inline Bytes HashValue(HCRYPTHASH hash) {
    DWORD size = 0;
    if (!CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0))
        return {};
    Bytes value(size);
    if (!CryptGetHashParam(hash, HP_HASHVAL, value.data(), &size, 0))
        return {};
    value.resize(size);
    return value;
}

inline std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// Signs the data with a fresh hash on the context; empty on failure.
inline Bytes Sign(HCRYPTPROV prov, ALG_ID algId, DWORD keySpec, const std::string& data) {
    Hash hash;
    if (!CryptCreateHash(prov, algId, 0, 0, hash.out()))
        return {};
    if (!CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()), 0))
        return {};
    DWORD size = 0;
    if (!CryptSignHashW(hash.get(), keySpec, nullptr, 0, nullptr, &size))
        return {};
    Bytes signature(size);
    if (!CryptSignHashW(hash.get(), keySpec, nullptr, 0, signature.data(), &size))
        return {};
    signature.resize(size);
    return signature;
}

// Verifies a signature over the data with the key: 0, or the error code.
inline DWORD Verify(HCRYPTPROV prov, ALG_ID algId, HCRYPTKEY key, const std::string& data,
                    const Bytes& signature) {
    Hash hash;
    if (!CryptCreateHash(prov, algId, 0, 0, hash.out()))
        return GetLastError();
    if (!CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()), 0))
        return GetLastError();
    return FailureOf(CryptVerifySignatureW(hash.get(), signature.data(),
                                           static_cast<DWORD>(signature.size()), key, nullptr, 0));
}

// A self-signed certificate (P-256, CN=Conformance) for KP_CERTIFICATE.
inline const BYTE kCertificate[] = {
    0x30, 0x82, 0x01, 0x82, 0x30, 0x82, 0x01, 0x29, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x14, 0x28,
    0x58, 0x89, 0xe0, 0x5b, 0xaf, 0x6e, 0xaf, 0x1d, 0x09, 0x98, 0x7b, 0x63, 0x00, 0x79, 0x7b, 0xd3,
    0xf0, 0xb6, 0xf4, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02, 0x30,
    0x16, 0x31, 0x14, 0x30, 0x12, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x0b, 0x43, 0x6f, 0x6e, 0x66,
    0x6f, 0x72, 0x6d, 0x61, 0x6e, 0x63, 0x65, 0x30, 0x20, 0x17, 0x0d, 0x32, 0x36, 0x31, 0x32, 0x32,
    0x32, 0x31, 0x38, 0x30, 0x33, 0x33, 0x32, 0x5a, 0x18, 0x0f, 0x32, 0x31, 0x32, 0x36, 0x31, 0x31,
    0x32, 0x38, 0x31, 0x38, 0x30, 0x33, 0x33, 0x32, 0x5a, 0x30, 0x16, 0x31, 0x14, 0x30, 0x12, 0x06,
    0x03, 0x55, 0x04, 0x03, 0x0c, 0x0b, 0x43, 0x6f, 0x6e, 0x66, 0x6f, 0x72, 0x6d, 0x61, 0x6e, 0x63,
    0x65, 0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08,
    0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04, 0xcd, 0xdc, 0xa1, 0x85,
    0x2b, 0xf2, 0xf0, 0x7e, 0x06, 0x3a, 0x3c, 0x44, 0x03, 0xa1, 0xcf, 0xac, 0x0e, 0xf7, 0x33, 0xc5,
    0xe1, 0x0e, 0xf2, 0x33, 0xf6, 0x36, 0x62, 0xda, 0x75, 0x71, 0x12, 0xcb, 0xf1, 0x6a, 0x03, 0x0d,
    0xe3, 0x5a, 0x46, 0x62, 0x23, 0x5c, 0xba, 0x10, 0x01, 0xcb, 0x04, 0x94, 0xe5, 0xa7, 0x53, 0x24,
    0x87, 0x8f, 0xc0, 0x17, 0x02, 0xdb, 0x14, 0x86, 0xd3, 0xac, 0x63, 0x1f, 0xa3, 0x53, 0x30, 0x51,
    0x30, 0x1d, 0x06, 0x03, 0x55, 0x1d, 0x0e, 0x04, 0x16, 0x04, 0x14, 0xec, 0x89, 0xd6, 0x19, 0xa7,
    0x71, 0x74, 0xa1, 0x9d, 0x3f, 0x78, 0x99, 0x52, 0xe0, 0x13, 0x29, 0xa9, 0xcd, 0x57, 0xd3, 0x30,
    0x1f, 0x06, 0x03, 0x55, 0x1d, 0x23, 0x04, 0x18, 0x30, 0x16, 0x80, 0x14, 0xec, 0x89, 0xd6, 0x19,
    0xa7, 0x71, 0x74, 0xa1, 0x9d, 0x3f, 0x78, 0x99, 0x52, 0xe0, 0x13, 0x29, 0xa9, 0xcd, 0x57, 0xd3,
    0x30, 0x0f, 0x06, 0x03, 0x55, 0x1d, 0x13, 0x01, 0x01, 0xff, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01,
    0xff, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02, 0x03, 0x47, 0x00,
    0x30, 0x44, 0x02, 0x20, 0x4f, 0xe4, 0x3a, 0x84, 0x8e, 0x77, 0x07, 0xd3, 0x02, 0x97, 0xcd, 0x17,
    0x28, 0x51, 0x7c, 0xe7, 0x36, 0x95, 0x3e, 0x4e, 0x32, 0x21, 0x82, 0xea, 0x3d, 0x09, 0x0a, 0xf7,
    0x7c, 0x28, 0xe5, 0xa3, 0x02, 0x20, 0x58, 0x97, 0x2d, 0x41, 0x32, 0x84, 0xf7, 0x2c, 0xef, 0xc7,
    0xce, 0x0b, 0xae, 0x2c, 0xc4, 0xc6, 0x16, 0x79, 0xa9, 0x6a, 0x03, 0xfe, 0x2d, 0x54, 0x9e, 0x16,
    0x4e, 0xe4, 0xf6, 0x7c, 0x43, 0x1e};

// A certificate (CN=Conformance, not validly signed) carrying the public key of the context's key
// pair of keySpec: what KP_CERTIFICATE accepts for that pair. Empty when a step fails.
inline Bytes CertificateOf(HCRYPTPROV prov, DWORD keySpec) {
    auto tlv = [](BYTE tag, const Bytes& content) {
        Bytes out{tag};
        if (content.size() < 0x80) {
            out.push_back(static_cast<BYTE>(content.size()));
        } else {
            out.push_back(0x82);
            out.push_back(static_cast<BYTE>(content.size() >> 8));
            out.push_back(static_cast<BYTE>(content.size()));
        }
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, nullptr, &size))
        return {};
    Bytes info(size);
    auto* key = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data());
    if (!CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, key, &size) ||
        !CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, nullptr, &size))
        return {};
    Bytes spki(size);
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, spki.data(), &size))
        return {};
    spki.resize(size);
    const Bytes version = {0xA0, 0x03, 0x02, 0x01, 0x02}, serial = {0x02, 0x01, 0x01};
    const Bytes algorithm = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                             0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
    const std::string cn = "Conformance", from = "250101000000Z", to = "450101000000Z";
    const Bytes name = tlv(0x30, tlv(0x31, tlv(0x30, [&] {
                                         Bytes atv = {0x06, 0x03, 0x55, 0x04, 0x03};
                                         Bytes value = tlv(0x0C, Bytes(cn.begin(), cn.end()));
                                         atv.insert(atv.end(), value.begin(), value.end());
                                         return atv;
                                     }())));
    Bytes validity = tlv(0x17, Bytes(from.begin(), from.end()));
    Bytes until = tlv(0x17, Bytes(to.begin(), to.end()));
    validity.insert(validity.end(), until.begin(), until.end());
    Bytes tbs;
    for (const Bytes& part : {version, serial, algorithm, name, tlv(0x30, validity), name, spki})
        tbs.insert(tbs.end(), part.begin(), part.end());
    Bytes cert = tlv(0x30, tbs);
    cert.insert(cert.end(), algorithm.begin(), algorithm.end());
    const Bytes signature = {0x03, 0x02, 0x00, 0x00};
    cert.insert(cert.end(), signature.begin(), signature.end());
    return tlv(0x30, cert);
}

}  // namespace prov

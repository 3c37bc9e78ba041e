// Signers for the signing and verification benchmarks: a CA and a user certificate with its key,
// made with the openssl command (the functions of the scenarios), the certificate put into a
// system store as PFXImportCertStore gives it and the CA into "CA".
#pragma once

// OpenSSL first: wincrypt.h defines X509_NAME and friends as structure-type macros.
#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/crypto_handles.h"
#include "engine/serial_number.h"
#include "util/win32.h"
#include "engine/key_prov_info.h"

struct CSigner {
    std::string name;  // "rsa" or "sm2"
    const char* hash;  // HashAlgorithm
    ALG_ID algid;
    std::string serial;      // serial number text
    std::wstring container;  // its key
    std::wstring provider;
    DWORD keySpec = 0;
    std::string caSerial;  // the issuing CA's serial number text
    std::string files;     // folder of NAME.pem, NAME.key, NAMEca.pem, ...
};

// A key-provider property naming a container of the default provider: what makes a listing
// count a certificate (the container need not exist).
inline CRYPT_KEY_PROV_INFO ListedKeyProvInfo() {
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(L"bench-listed");
    info.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    return info;
}

inline std::string Data(size_t size) {
    std::string data(size, 'x');
    for (size_t i = 0; i < size; ++i)
        data[i] = char('a' + (i * 7) % 26);
    return data;
}

inline std::vector<BYTE> ReadWholeFile(const std::string& path) {
    std::vector<BYTE> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    BYTE buffer[1 << 14];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

inline bool SerialText(PCCERT_CONTEXT cert, std::string* text) {
    char serial[81];
    if (!FormatSerialNumber(cert->pCertInfo->SerialNumber, serial, sizeof serial))
        return false;
    *text = serial;
    return true;
}

// Makes NAME (kind "rsa" or "sm2") issued by NAMEca in the folder work and appends it to signers.
inline bool AddSigner(const std::string& work, const std::string& name, const std::string& kind,
                      const char* hash, ALG_ID algid, const WCHAR* store,
                      std::vector<CSigner>* signers) {
    const std::string script =
        ". '" QUILL_SOURCE_DIR "/tests/scenarios/lib.sh'\nWORK='" + work +
        "'\nPFX_PASSWORD_FILE=\"$WORK/pass\"\nprintf bench >\"$WORK/pass\"\n" + "make_ca " + name +
        "ca " + kind + " && make_cert " + name + " " + name + "ca " + kind + "\n";
    const std::string file = work + "/make-" + name + ".sh";
    FILE* sh = std::fopen(file.c_str(), "w");
    if (sh == nullptr)
        return false;
    std::fputs(script.c_str(), sh);
    std::fclose(sh);
    if (std::system(("bash '" + file + "' >/dev/null 2>&1").c_str()) != 0)
        return false;
    std::vector<BYTE> pfx = ReadWholeFile(work + "/" + name + ".p12");
    if (pfx.empty())
        return false;

    CRYPT_DATA_BLOB blob = {DWORD(pfx.size()), pfx.data()};
    CStoreHandle memory(PFXImportCertStore(&blob, L"bench", 0));
    if (!memory)
        return false;
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(memory.get(), nullptr);
    if (cert == nullptr)
        return false;
    CCertContext owned(cert);
    std::vector<BYTE> info = KeyProvInfoBlock(cert);
    const CRYPT_KEY_PROV_INFO* prov = KeyProvInfoOf(info);
    if (prov == nullptr)
        return false;

    CStoreHandle system(CertOpenSystemStoreW(0, store));
    if (!system ||
        !CertAddCertificateContextToStore(system.get(), cert, CERT_STORE_ADD_ALWAYS, nullptr))
        return false;
    std::vector<BYTE> caDer = ReadWholeFile(work + "/" + name + "ca.der");
    CCertContext ca(
        CertCreateCertificateContext(X509_ASN_ENCODING, caDer.data(), DWORD(caDer.size())));
    CStoreHandle caStore(CertOpenSystemStoreW(0, L"CA"));
    if (!ca || !caStore ||
        !CertAddCertificateContextToStore(caStore.get(), ca.get(), CERT_STORE_ADD_ALWAYS, nullptr))
        return false;
    CSigner signer{
        name, hash, algid, "", prov->pwszContainerName, prov->pwszProvName, prov->dwKeySpec,
        "",   work};
    if (!SerialText(cert, &signer.serial) || !SerialText(ca.get(), &signer.caSerial))
        return false;
    signers->push_back(signer);
    return true;
}

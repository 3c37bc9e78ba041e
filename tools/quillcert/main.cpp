// quillcert: puts certificates and keys where the plug-in finds them, through CryptoAPI only, so
// the same tool serves Windows and the POSIX layer.
//
//   quillcert add --store NAME FILE
//   quillcert import-pfx FILE [--store MY] [--provider NAME] [--container NAME] [--keyspec 1|2]
//                             [--password-file F]
//   quillcert list --store NAME
//   quillcert delete --store NAME --serial HEX
//
// import-pfx moves each key out of the container the PKCS#12 import made into --container (by
// default "quillcert-" and the certificate's SHA-1 thumbprint) of --provider (by default the one
// for the key type), not exportable, under --keyspec (by default as imported).
// The PKCS#12 password comes from the file or from standard input, never from the command line,
// and is never printed. Every failure prints a message on standard error and exits non-zero.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cert_file.h"
#include "engine/crypto_handles.h"
#include "engine/serial_number.h"
#include "util/win32.h"

namespace {

using quillcert::Bytes;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage:\n"
    "  quillcert add --store NAME FILE\n"
    "  quillcert import-pfx FILE [--store MY] [--provider NAME] [--container NAME]\n"
    "                            [--keyspec 1|2] [--password-file F]\n"
    "  quillcert list --store NAME\n"
    "  quillcert delete --store NAME --serial HEX\n";

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
};

bool ParseArgs(int argc, char** argv, const std::vector<std::string>& known, Args* out) {
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0) {
            bool ok = false;
            for (const auto& k : known)
                ok = ok || k == a;
            if (!ok || i + 1 >= argc) {
                fprintf(stderr, "quillcert: %s option %s\n", ok ? "missing value for" : "unknown",
                        a.c_str());
                return false;
            }
            out->options[a] = argv[++i];
        } else {
            out->positional.push_back(a);
        }
    }
    return true;
}

std::wstring Wide(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::vector<WCHAR> buf(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, buf.data(), n);
    std::wstring out(buf.data());
    for (volatile WCHAR& ch : buf)
        ch = 0;  // it may have held the password
    return out;
}

std::string Narrow(const WCHAR* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::vector<char> buf(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, text, -1, buf.data(), n, nullptr, nullptr);
    return std::string(buf.data());
}

int Fail(const char* what) {
    fprintf(stderr, "quillcert: %s (error 0x%08x)\n", what, static_cast<unsigned>(GetLastError()));
    return kExitFailure;
}

// The container a moved key gets unless one is named: "quillcert-" and the certificate's
// SHA-1 thumbprint.
std::string OwnContainer(PCCERT_CONTEXT cert) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    std::string name = "quillcert-";
    if (!CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &size))
        return name;
    for (DWORD i = 0; i < size; ++i) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", hash[i]);
        name += pair;
    }
    return name;
}

// A message with the last error, taken before any cleanup can change it.
std::string Why(const char* what) {
    char code[32];
    snprintf(code, sizeof code, " (error 0x%08x)", static_cast<unsigned>(GetLastError()));
    return std::string(what) + code;
}

std::string SerialText(PCCERT_CONTEXT cert) {
    char text[2 * 256 + 1];
    if (!FormatSerialNumber(cert->pCertInfo->SerialNumber, text, sizeof text))
        return "?";
    return text;
}

std::string Subject(PCCERT_CONTEXT cert) {
    CERT_NAME_BLOB* name = &cert->pCertInfo->Subject;
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, 0);
    std::vector<WCHAR> buf(n + 1, 0);
    CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, buf.data(), n);
    return Narrow(buf.data());
}

// The key-provider property as one block, or empty when the certificate has no key.
std::vector<BYTE> KeyProvInfo(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return {};
    std::vector<BYTE> block(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size))
        return {};
    return block;
}

CStoreHandle OpenSystemStore(const std::string& name) {
    std::wstring wide = Wide(name);
    return CStoreHandle(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      CERT_SYSTEM_STORE_CURRENT_USER, wide.c_str()));
}

int Add(const Args& args) {
    auto store = args.options.find("--store");
    if (store == args.options.end() || args.positional.size() != 1) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    Bytes file;
    if (!quillcert::ReadFile(args.positional[0], &file)) {
        fprintf(stderr, "quillcert: cannot read %s\n", args.positional[0].c_str());
        return kExitFailure;
    }
    std::vector<Bytes> certs;
    std::string error;
    if (!quillcert::CertificatesOf(file, &certs, &error)) {
        fprintf(stderr, "quillcert: %s: %s\n", args.positional[0].c_str(), error.c_str());
        return kExitFailure;
    }
    CStoreHandle h = OpenSystemStore(store->second);
    if (!h)
        return Fail(("cannot open the store " + store->second).c_str());
    for (const Bytes& der : certs) {
        CCertContext added;
        // An existing copy keeps its properties (a key association, say).
        if (!CertAddEncodedCertificateToStore(h.get(), X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_USE_EXISTING, added.put()))
            return Fail("not a certificate, or it cannot be added");
        printf("added %s %s\n", SerialText(added.get()).c_str(), Subject(added.get()).c_str());
    }
    return 0;
}

// The private key of a container as a PRIVATEKEYBLOB. The key spec recorded with the
// certificate is tried first, then the other one.
bool ExportKey(const CRYPT_KEY_PROV_INFO& from, Bytes* blob, std::string* error) {
    CProvHandle prov;
    if (!CryptAcquireContextW(prov.put(), from.pwszContainerName, from.pwszProvName,
                              from.dwProvType != 0 ? from.dwProvType : PROV_RSA_FULL, 0)) {
        *error = Why("cannot open the imported key's container");
        return false;
    }
    DWORD specs[] = {from.dwKeySpec, AT_KEYEXCHANGE, AT_SIGNATURE};
    for (DWORD spec : specs) {
        CKeyHandle key;
        DWORD size = 0;
        if (!CryptGetUserKey(prov.get(), spec, key.put()) ||
            !CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size))
            continue;
        blob->resize(size);
        if (CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, blob->data(), &size)) {
            blob->resize(size);
            return true;
        }
        quillcert::Wipe(blob);
    }
    *error = Why("cannot export the imported key");
    return false;
}

// Imports a PRIVATEKEYBLOB, not exportable, into the container, provider and key spec asked for,
// and points the certificate at it.
bool PlaceKey(PCCERT_CONTEXT cert, Bytes* blob, const std::wstring& provider,
              const std::wstring& container, DWORD keySpec, std::string* error) {
    if (blob->size() < sizeof(BLOBHEADER)) {
        *error = "the exported key is too short";
        return false;
    }
    // The key spec a key lands in follows the class of its ALG_ID.
    BLOBHEADER header;
    memcpy(&header, blob->data(), sizeof header);
    header.aiKeyAlg = (header.aiKeyAlg & ~static_cast<ALG_ID>(7 << 13)) |
                      (keySpec == AT_KEYEXCHANGE ? ALG_CLASS_KEY_EXCHANGE : ALG_CLASS_SIGNATURE);
    memcpy(blob->data(), &header, sizeof header);

    CProvHandle target;
    if (!CryptAcquireContextW(target.put(), container.c_str(), provider.c_str(), PROV_RSA_FULL,
                              0) &&
        !CryptAcquireContextW(target.put(), container.c_str(), provider.c_str(), PROV_RSA_FULL,
                              CRYPT_NEWKEYSET)) {
        *error = Why("cannot open or create the container");
        return false;
    }
    CKeyHandle imported;
    if (!CryptImportKey(target.get(), blob->data(), static_cast<DWORD>(blob->size()), 0, 0,
                        imported.put())) {
        *error = Why("the provider refused the key");
        return false;
    }
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<LPWSTR>(container.c_str());
    info.pwszProvName = const_cast<LPWSTR>(provider.c_str());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = keySpec;
    if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
        *error = Why("cannot set the key property");
        return false;
    }
    return true;
}

// Moves the key of a certificate imported from a PFX out of its temporary container.
bool MoveKey(PCCERT_CONTEXT cert, const CRYPT_KEY_PROV_INFO& from, const std::wstring& provider,
             const std::wstring& container, DWORD keySpec, std::string* error) {
    Bytes blob;
    bool ok =
        ExportKey(from, &blob, error) && PlaceKey(cert, &blob, provider, container, keySpec, error);
    quillcert::Wipe(&blob);
    // The temporary container goes in every case, after the key has its new place.
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, from.pwszContainerName, from.pwszProvName, from.dwProvType,
                         CRYPT_DELETEKEYSET);
    return ok;
}

int ImportPfx(const Args& args) {
    if (args.positional.size() != 1) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    auto option = [&args](const char* name, const char* fallback) {
        auto it = args.options.find(name);
        return it != args.options.end() ? it->second : std::string(fallback);
    };
    std::string storeName = option("--store", "MY");
    std::string keySpecText = option("--keyspec", "");
    if (!keySpecText.empty() && keySpecText != "1" && keySpecText != "2") {
        fputs("quillcert: --keyspec must be 1 (AT_KEYEXCHANGE) or 2 (AT_SIGNATURE)\n", stderr);
        return kExitUsage;
    }
    Bytes file;
    if (!quillcert::ReadFile(args.positional[0], &file)) {
        fprintf(stderr, "quillcert: cannot read %s\n", args.positional[0].c_str());
        return kExitFailure;
    }
    std::string password, error;
    if (!quillcert::ReadPassword(option("--password-file", ""), &password, &error)) {
        fprintf(stderr, "quillcert: %s\n", error.c_str());
        return kExitFailure;
    }
    std::wstring widePassword = Wide(password);
    quillcert::Wipe(&password);
    CRYPT_DATA_BLOB pfx = {static_cast<DWORD>(file.size()), file.data()};
    CStoreHandle imported(PFXImportCertStore(&pfx, widePassword.c_str(), CRYPT_EXPORTABLE));
    for (auto& ch : widePassword)
        ch = 0;
    if (!imported) {
        if (GetLastError() == ERROR_INVALID_PASSWORD) {
            fputs("quillcert: wrong password for the PKCS#12 file\n", stderr);
            return kExitFailure;
        }
        return Fail("not a PKCS#12 file, or it cannot be imported");
    }
    CStoreHandle target = OpenSystemStore(storeName);
    if (!target)
        return Fail(("cannot open the store " + storeName).c_str());

    int withKey = 0;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(imported.get(), cert)) != nullptr) {
        std::vector<BYTE> block = KeyProvInfo(cert);
        if (!block.empty()) {
            // The import's container is temporary (its key exportable, so it can move): the key
            // goes, not exportable, into the container asked for or one of the certificate's own.
            const auto* from = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
            std::wstring provider = Wide(option("--provider", Narrow(from->pwszProvName).c_str()));
            std::wstring container = Wide(option("--container", OwnContainer(cert).c_str()));
            // Some importers record no usable key spec (Wine: 3); such a key is the exchange key.
            bool oddSpec = from->dwKeySpec != AT_KEYEXCHANGE && from->dwKeySpec != AT_SIGNATURE;
            DWORD keySpec = !keySpecText.empty() ? std::stoul(keySpecText)
                            : oddSpec            ? AT_KEYEXCHANGE
                                                 : from->dwKeySpec;
            if (!MoveKey(cert, *from, provider, container, keySpec, &error)) {
                CertFreeCertificateContext(cert);
                fprintf(stderr, "quillcert: %s\n", error.c_str());
                return kExitFailure;
            }
            ++withKey;
        }
        CCertContext added;
        DWORD disposition =
            block.empty() ? CERT_STORE_ADD_USE_EXISTING : CERT_STORE_ADD_REPLACE_EXISTING;
        if (!CertAddCertificateContextToStore(target.get(), cert, disposition, added.put())) {
            CertFreeCertificateContext(cert);
            return Fail(("cannot add the certificate to " + storeName).c_str());
        }
        std::vector<BYTE> now = KeyProvInfo(added.get());
        std::string where;
        if (!now.empty()) {
            const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(now.data());
            where = " key=" + Narrow(info->pwszProvName) + "/" + Narrow(info->pwszContainerName) +
                    "/" + std::to_string(info->dwKeySpec);
        }
        printf("imported %s %s%s\n", SerialText(added.get()).c_str(), Subject(added.get()).c_str(),
               where.c_str());
    }
    if (withKey == 0)
        fputs("quillcert: note: the PKCS#12 file holds no private key\n", stderr);
    return 0;
}

int List(const Args& args) {
    auto store = args.options.find("--store");
    if (store == args.options.end() || !args.positional.empty()) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    CStoreHandle h = OpenSystemStore(store->second);
    if (!h)
        return Fail(("cannot open the store " + store->second).c_str());
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(h.get(), cert)) != nullptr)
        printf("%s key=%s %s\n", SerialText(cert).c_str(), KeyProvInfo(cert).empty() ? "no" : "yes",
               Subject(cert).c_str());
    return 0;
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

int Delete(const Args& args) {
    auto store = args.options.find("--store");
    auto serial = args.options.find("--serial");
    if (store == args.options.end() || serial == args.options.end() || !args.positional.empty()) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    CStoreHandle h = OpenSystemStore(store->second);
    if (!h)
        return Fail(("cannot open the store " + store->second).c_str());
    std::string wanted = Lower(serial->second);
    // Matches are collected first and deleted after the enumeration, so deleting never
    // disturbs the walk through the store; each is looked up afresh to be deleted.
    std::vector<CCertContext> matches;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(h.get(), cert)) != nullptr)
        if (SerialText(cert) == wanted)
            matches.emplace_back(CertCreateCertificateContext(
                X509_ASN_ENCODING, cert->pbCertEncoded, cert->cbCertEncoded));
    int deleted = 0;
    for (const CCertContext& copy : matches) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(h.get(), X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, copy.get(), nullptr);
        // Deleting frees the context passed in, whether or not it succeeds.
        if (found == nullptr || !CertDeleteCertificateFromStore(found))
            return Fail("cannot delete the certificate");
        ++deleted;
    }
    // Some CryptoAPI implementations write deletions out only when asked to.
    CertControlStore(h.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
    if (deleted == 0) {
        fprintf(stderr, "quillcert: no certificate with serial number %s in %s\n", wanted.c_str(),
                store->second.c_str());
        return kExitFailure;
    }
    printf("deleted %d certificate%s\n", deleted, deleted == 1 ? "" : "s");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::string command = argv[1];
    Args args;
    if (command == "add") {
        if (!ParseArgs(argc, argv, {"--store"}, &args))
            return kExitUsage;
        return Add(args);
    }
    if (command == "import-pfx") {
        if (!ParseArgs(argc, argv,
                       {"--store", "--provider", "--container", "--keyspec", "--password-file"},
                       &args))
            return kExitUsage;
        return ImportPfx(args);
    }
    if (command == "list") {
        if (!ParseArgs(argc, argv, {"--store"}, &args))
            return kExitUsage;
        return List(args);
    }
    if (command == "delete") {
        if (!ParseArgs(argc, argv, {"--store", "--serial"}, &args))
            return kExitUsage;
        return Delete(args);
    }
    fprintf(stderr, "quillcert: unknown command %s\n%s", command.c_str(), kUsage);
    return kExitUsage;
}

// quillcert import-pfx: a PKCS#12 file's certificates where the plug-in looks for them, and its
// key, not exportable, in a container of its own.
//
// The user's certificate (the one with a key) goes to "MY", or to "ORVEN" when its key is SM2,
// unless --store names another store; the CA certificates that come with it go to "CA", a
// self-issued one to "Root", where the plug-in looks for issuers.
#include <cstdio>
#include <cstring>
#include <map>

#include "cert_file.h"
#include "cert_text.h"
#include "commands.h"
#include "stores.h"

#ifndef _WIN32
#include "quill_posix_changes.h"
#endif
#include "util/size_query.h"

namespace quillcert {

namespace {

// The container a moved key gets unless one is named: "quillcert-" and the certificate's
// SHA-1 thumbprint.
std::string OwnContainer(PCCERT_CONTEXT cert) {
    return "quillcert-" + Thumbprint(cert);
}

// A message with the last error and its description, taken before any cleanup can change it.
std::string Why(const std::string& what) {
    DWORD error = GetLastError();
    std::string message = SystemMessage(error);
    char code[32];
    snprintf(code, sizeof code, " (error 0x%08x)", static_cast<unsigned>(error));
    return what + (message.empty() ? "" : ": " + message) + code;
}

// A key's blob of one type (PRIVATEKEYBLOB, PUBLICKEYBLOB).
bool KeyBlob(HCRYPTKEY key, DWORD type, Bytes* blob) {
    DWORD size = 0;
    const SizedCall exported = CallSized(
        [&](void* out, DWORD* n) {
            return CryptExportKey(key, 0, type, 0, static_cast<BYTE*>(out), n);
        },
        [blob](DWORD n) {
            blob->resize(n);
            return blob->data();
        },
        &size);
    if (exported != SizedCall::kDone) {
        Wipe(blob);  // a private key blob may be half written
        return false;
    }
    blob->resize(size);
    return true;
}

// Where the import left a certificate's key: a container named by CERT_KEY_PROV_INFO_PROP_ID
// (held in memory where the provider can), or, for keys Windows keeps in memory, an open
// provider in CERT_KEY_CONTEXT_PROP_ID.
struct ImportedKey {
    std::vector<BYTE> provInfo;  // the CRYPT_KEY_PROV_INFO block, or empty
    CERT_KEY_CONTEXT context = {};
    bool found() const { return !provInfo.empty() || context.hCryptProv != 0; }
    const CRYPT_KEY_PROV_INFO* info() const {
        return reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(provInfo.data());
    }
};

ImportedKey ImportedKeyOf(PCCERT_CONTEXT cert) {
    ImportedKey key;
    key.provInfo = KeyProvInfo(cert);
    DWORD size = sizeof key.context;
    if (key.provInfo.empty() &&
        (!CertGetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, &key.context, &size) ||
         size != sizeof key.context))
        key.context = {};
    return key;
}

// The name of an open provider (PP_NAME).
std::string ProviderName(HCRYPTPROV prov) {
    char name[256] = {};
    DWORD size = sizeof name - 1;
    return CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0) ? name : "";
}

// The private key of the import as a PRIVATEKEYBLOB, with its PUBLICKEYBLOB. The key spec
// recorded with the certificate is tried first, then the other one.
bool ExportKey(const ImportedKey& from, Bytes* blob, Bytes* publicBlob, std::string* error) {
    CProvHandle opened;
    HCRYPTPROV prov = from.context.hCryptProv;
    DWORD recorded = from.context.dwKeySpec;
    if (!from.provInfo.empty()) {
        const CRYPT_KEY_PROV_INFO& info = *from.info();
        if (!CryptAcquireContextW(opened.put(), info.pwszContainerName, info.pwszProvName,
                                  info.dwProvType != 0 ? info.dwProvType : PROV_RSA_FULL, 0)) {
            *error = Why("cannot open the imported key's container");
            return false;
        }
        prov = opened.get();
        recorded = info.dwKeySpec;
    }
    DWORD specs[] = {recorded, AT_KEYEXCHANGE, AT_SIGNATURE};
    for (DWORD spec : specs) {
        CKeyHandle key;
        if (CryptGetUserKey(prov, spec, key.put()) && KeyBlob(key.get(), PRIVATEKEYBLOB, blob)) {
            if (KeyBlob(key.get(), PUBLICKEYBLOB, publicBlob))
                return true;
            Wipe(blob);
        }
    }
    *error = Why("cannot export the imported key");
    return false;
}

// Whether two PUBLICKEYBLOBs hold the same key; the key spec in their headers may differ.
bool SamePublicKey(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && a.size() > sizeof(BLOBHEADER) &&
           memcmp(a.data() + sizeof(BLOBHEADER), b.data() + sizeof(BLOBHEADER),
                  a.size() - sizeof(BLOBHEADER)) == 0;
}

// All that one import writes (the containers it makes, their keys, its certificates in the
// stores), written together or not at all, so that a failed import (on a full disk, most often)
// leaves nothing of itself. On this layer the import is one transaction of the user's database
// (quill_posix_changes.h), which nothing can leave half done; Windows has no such thing, so there
// what was written is taken back, newest first, by the calls that wrote it.
class ImportChanges {
  public:
    bool Begin() {
#ifdef _WIN32
        return true;
#else
        return QuillBeginChanges() != FALSE;
#endif
    }
    void MadeContainer(const std::wstring& provider, const std::wstring& container) {
        containers_.emplace_back(provider, container);
    }
    // A certificate this import put into a store; `fresh` when it was not there before (it is
    // then deleted), else only its key property is taken back.
    void AddedCertificate(PCCERT_CONTEXT cert, bool fresh) {
        added_.emplace_back(CertDuplicateCertificateContext(cert), fresh);
    }
    // Writes it all; false with the last error when that fails (everything is then gone).
    bool Commit() {
        containers_.clear();
        added_.clear();
#ifdef _WIN32
        return true;
#else
        return QuillEndChanges(TRUE) != FALSE;
#endif
    }
    // Takes everything back; false when a step cannot be taken back (then what is left is named
    // in *left). The last error stays the failure's.
    bool Rollback(std::string* left) {
        const DWORD why = GetLastError();
        bool ok = true;
#ifdef _WIN32
        for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
            const std::string serial = SerialText(it->first.get());
            // CertDeleteCertificateFromStore frees the context, whatever it answers.
            bool undone =
                it->second ? CertDeleteCertificateFromStore(it->first.release()) != FALSE
                           : CertSetCertificateContextProperty(
                                 it->first.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr) != FALSE;
            if (!undone) {
                ok = false;
                *left += " the certificate " + serial;
            }
        }
        for (auto it = containers_.rbegin(); it != containers_.rend(); ++it) {
            HCRYPTPROV gone = 0;
            if (!CryptAcquireContextW(&gone, it->second.c_str(), it->first.c_str(), PROV_RSA_FULL,
                                      CRYPT_DELETEKEYSET)) {
                ok = false;
                *left += " the container " + Narrow(it->second.c_str());
            }
        }
#else
        (void)left;
        QuillEndChanges(FALSE);
#endif
        containers_.clear();
        added_.clear();
        SetLastError(why);
        return ok;
    }

  private:
    std::vector<std::pair<std::wstring, std::wstring>> containers_;
    std::vector<std::pair<CCertContext, bool>> added_;
};

// Imports a PRIVATEKEYBLOB, not exportable, into the container, provider and key spec asked for,
// and points the certificate at it. A different key pair already in that slot is never written
// over: the certificates that rely on it would lose their key. A container it makes is noted in
// `changes`.
bool PlaceKey(PCCERT_CONTEXT cert, Bytes* blob, const Bytes& publicBlob,
              const std::wstring& provider, const std::wstring& container, DWORD keySpec,
              ImportChanges* changes, std::string* error) {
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
                              0)) {
        if (!CryptAcquireContextW(target.put(), container.c_str(), provider.c_str(), PROV_RSA_FULL,
                                  CRYPT_NEWKEYSET)) {
            *error = Why("cannot open or create the container " + Narrow(container.c_str()));
            return false;
        }
        changes->MadeContainer(provider, container);
    }
    const std::string occupied = "the container " + Narrow(container.c_str()) +
                                 " already holds a different key pair under key spec " +
                                 std::to_string(keySpec) +
                                 "; name another with --container, or delete that one first";
    CKeyHandle present;
    Bytes presentBlob;
    if (CryptGetUserKey(target.get(), keySpec, present.put()) &&
        KeyBlob(present.get(), PUBLICKEYBLOB, &presentBlob) &&
        !SamePublicKey(presentBlob, publicBlob)) {
        *error = occupied;
        return false;
    }
    CKeyHandle imported;
    if (!CryptImportKey(target.get(), blob->data(), static_cast<DWORD>(blob->size()), 0, 0,
                        imported.put())) {
        *error = GetLastError() == static_cast<DWORD>(NTE_EXISTS)
                     ? occupied
                     : Why("the provider refused the key for the container " +
                           Narrow(container.c_str()));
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

// Lets go of where the PKCS#12 import kept a key: the open provider goes with its property (so
// that no handle is copied into a store), a container the import made is deleted.
void DropTemporary(PCCERT_CONTEXT cert, const ImportedKey& from) {
    if (from.context.hCryptProv != 0)
        CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, 0, nullptr);
    if (!from.provInfo.empty()) {
        const CRYPT_KEY_PROV_INFO& info = *from.info();
        HCRYPTPROV gone = 0;
        CryptAcquireContextW(&gone, info.pwszContainerName, info.pwszProvName, info.dwProvType,
                             CRYPT_DELETEKEYSET);
    }
}

// Moves the key of a certificate imported from a PFX out of where the import left it.
bool MoveKey(PCCERT_CONTEXT cert, const ImportedKey& from, const std::wstring& provider,
             const std::wstring& container, DWORD keySpec, ImportChanges* changes,
             std::string* error) {
    Bytes blob, publicBlob;
    bool ok = ExportKey(from, &blob, &publicBlob, error) &&
              PlaceKey(cert, &blob, publicBlob, provider, container, keySpec, changes, error);
    Wipe(&blob);
    // What the import made goes in every case, after the key has its new place.
    DropTemporary(cert, from);
    return ok;
}

bool LooksLikePem(const Bytes& file) {
    static const char kBegin[] = "-----BEGIN ";
    std::string head(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min<size_t>(file.size(), 4096)));
    return head.find(kBegin) != std::string::npos;
}

}  // namespace

int ImportPfx(const Args& args) {
    const std::string& path = args.positional[0];
    std::string keySpecText = args.Get("--keyspec");
    if (!keySpecText.empty() && keySpecText != "1" && keySpecText != "2")
        return Say(kExitUsage, "--keyspec must be 1 (AT_KEYEXCHANGE) or 2 (AT_SIGNATURE)");
    Bytes file;
    std::string error;
    if (!ReadFile(path, &file, &error))
        return Say(kExitInput, error);
    if (LooksLikePem(file))
        return Say(kExitInput,
                   path +
                       " is a PEM file, not PKCS#12: add a certificate with `quillcert add`, "
                       "or make a .p12 of a certificate and its key with "
                       "`openssl pkcs12 -export`");
    std::string password;
    if (!ReadPassword(args.Get("--password-file"), "Password for " + path + ": ", &password,
                      &error))
        return Say(kExitInput, error);
    const bool noPassword = password.empty();
    std::wstring widePassword = Wide(password);
    Wipe(&password);
    CRYPT_DATA_BLOB pfx = {static_cast<DWORD>(file.size()), file.data()};
    // The import's keys stay in memory (where the provider can keep them there) until each is
    // placed, not exportable, where it belongs: an import cut short leaves no exportable copy.
    CStoreHandle imported(
        PFXImportCertStore(&pfx, widePassword.c_str(), CRYPT_EXPORTABLE | PKCS12_NO_PERSIST_KEY));
    for (volatile WCHAR& ch : widePassword)
        ch = 0;
    if (!imported) {
        DWORD why = GetLastError();
        if (why == ERROR_INVALID_PASSWORD && noPassword)
            return Say(kExitPassword, "the PKCS#12 file " + path +
                                          " needs a password, and the one given was empty");
        if (why == ERROR_INVALID_PASSWORD)
            return Say(kExitPassword, "wrong password for the PKCS#12 file " + path);
        // Errors of the file system come from the key database, not from the file.
        if (why == ERROR_PATH_NOT_FOUND || why == ERROR_FILE_NOT_FOUND ||
            why == ERROR_ACCESS_DENIED || why == ERROR_INVALID_DATA)
            return Fail(kExitStore, "cannot store the keys of " + path, DatabaseNote());
        return Fail(kExitInput, path + " is not a PKCS#12 file, or it cannot be imported");
    }

    std::map<std::string, CStoreHandle> stores;
    auto storeFor = [&](const std::string& wanted, bool create, int* code,
                        std::string* name) -> HCERTSTORE {
        std::string known = KnownStore(wanted);
        std::string key = known.empty() ? wanted : known;
        auto it = stores.find(key);
        if (it != stores.end()) {
            *name = key;
            return it->second.get();
        }
        CStoreHandle h = OpenStore(wanted, create, code, name);
        if (!h)
            return nullptr;
        return (stores[*name] = std::move(h)).get();
    };

    // On a failure everything this import wrote is taken back, so that the user can simply try
    // again (after freeing space, say) without keys or certificates of a half import left over.
    // What it did is said once it is written.
    ImportChanges changes;
    if (!changes.Begin())
        return Fail(kExitStore, "cannot store the keys of " + path, DatabaseNote());
    std::vector<std::string> done, warnings;
    auto failed = [&](int exitCode, const std::string& message, bool withError) {
        std::string left;
        const bool clean = changes.Rollback(&left);
        std::string note = withError ? DatabaseNote() : "";
        if (!clean)
            note += (note.empty() ? "" : "; ") + std::string("left behind, remove by hand:") + left;
        if (withError)
            return Fail(exitCode, message, note);
        return Say(exitCode, message + (note.empty() ? "" : " (" + note + ")"));
    };
    int withKey = 0, code = kExitOk;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(imported.get(), cert)) != nullptr) {
        const ImportedKey fromImport = ImportedKeyOf(cert);
        const bool withItsKey = fromImport.found();
        bool sm2 = HasSm2Key(cert);
        std::string wanted = withItsKey           ? args.Get("--store", sm2 ? "ORVEN" : "MY")
                             : IsSelfIssued(cert) ? "Root"
                                                  : "CA";
        std::string storeName;
        HCERTSTORE target = storeFor(wanted, args.Has("--create"), &code, &storeName);
        if (target == nullptr) {
            CertFreeCertificateContext(cert);
            std::string left;
            if (!changes.Rollback(&left))
                fprintf(stderr, "quillcert: left behind, remove by hand:%s\n", left.c_str());
            return code;
        }

        // A second import of the same file changes nothing.
        CCertContext existing(CertFindCertificateInStore(target, X509_ASN_ENCODING, 0,
                                                         CERT_FIND_EXISTING, cert, nullptr));
        if (existing && (!withItsKey || !KeyProvInfo(existing.get()).empty())) {
            if (withItsKey)
                DropTemporary(cert, fromImport);
            done.push_back("already present " + SerialText(cert) + " " + Subject(cert) + " in " +
                           storeName);
            withKey += withItsKey;
            continue;
        }
        if (withItsKey) {
            // The import's key is exportable, so that it can move: it goes, not exportable, into
            // the container asked for or one of the certificate's own.
            const bool inContainer = !fromImport.provInfo.empty();
            std::string importedBy = inContainer ? Narrow(fromImport.info()->pwszProvName)
                                                 : ProviderName(fromImport.context.hCryptProv);
            DWORD importedSpec =
                inContainer ? fromImport.info()->dwKeySpec : fromImport.context.dwKeySpec;
            std::wstring provider = Wide(args.Get("--provider", importedBy));
            std::wstring container = Wide(args.Get("--container", OwnContainer(cert)));
            // Some importers record no usable key spec (Wine: 3); such a key is the exchange key.
            bool oddSpec = importedSpec != AT_KEYEXCHANGE && importedSpec != AT_SIGNATURE;
            DWORD keySpec = !keySpecText.empty() ? std::stoul(keySpecText)
                            : oddSpec            ? AT_KEYEXCHANGE
                                                 : importedSpec;
            if (!MoveKey(cert, fromImport, provider, container, keySpec, &changes, &error)) {
                CertFreeCertificateContext(cert);
                return failed(kExitFailed, error, false);
            }
            ++withKey;
        }
        CCertContext added;
        DWORD disposition =
            !withItsKey ? CERT_STORE_ADD_USE_EXISTING : CERT_STORE_ADD_REPLACE_EXISTING;
        if (!CertAddCertificateContextToStore(target, cert, disposition, added.put())) {
            CertFreeCertificateContext(cert);
            return failed(kExitFailed, "cannot add the certificate to " + storeName, true);
        }
        changes.AddedCertificate(added.get(), !existing);
        std::string key = KeyText(added.get());
        done.push_back("imported " + SerialText(added.get()) + " " + Subject(added.get()) +
                       " into " + storeName + (key.empty() ? "" : " key=" + key));
        if (sm2 && withItsKey && storeName != "ORVEN")
            warnings.push_back("an SM2 key in " + storeName +
                               ": the plug-in signs with SM2 keys only from ORVEN");
    }
    if (!changes.Commit())
        return Fail(kExitFailed, "cannot store the import of " + path, DatabaseNote());
    for (const std::string& line : done)
        printf("%s\n", line.c_str());
    for (const std::string& line : warnings)
        fprintf(stderr, "quillcert: warning: %s\n", line.c_str());
    if (withKey == 0)
        fputs("quillcert: note: the PKCS#12 file holds no private key\n", stderr);
    return kExitOk;
}

}  // namespace quillcert

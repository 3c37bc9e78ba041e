// quillcert add: certificates from a PEM or DER file into a store.
#include <cstdio>

#include "cert_file.h"
#include "cert_text.h"
#include "commands.h"
#include "stores.h"

namespace quillcert {

// The file is read and split in full before the store is opened, so an unreadable file or a broken
// PEM block leaves the store untouched, even with --create. After that the certificates go in one
// by one; the first real failure ends the run, and those added before it stay in the store.
int Add(const Args& args) {
    const std::string& path = args.positional[0];
    Bytes file;
    std::string error;
    if (!ReadFile(path, &file, &error))
        return Say(kExitInput, error);
    std::vector<Bytes> certs;
    if (!CertificatesOf(file, &certs, &error))
        return Say(kExitInput, path + ": " + error);
    int code = kExitOk;
    std::string name;
    CStoreHandle h = OpenStore(args.Get("--store"), args.Has("--create"), &code, &name);
    if (!h)
        return code;
    for (const Bytes& der : certs) {
        CCertContext added;
        // A copy already there is left as it is, with its properties (a key association, say).
        if (CertAddEncodedCertificateToStore(h.get(), X509_ASN_ENCODING, der.data(),
                                             static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                             added.put())) {
            printf("added %s %s\n", SerialText(added.get()).c_str(), Subject(added.get()).c_str());
            continue;
        }
        // Only CRYPT_E_EXISTS lets the loop go on, so adding the same file a second time still
        // ends with kExitOk.
        if (GetLastError() != static_cast<DWORD>(CRYPT_E_EXISTS))
            return Fail(kExitInput, path + ": not a certificate, or it cannot be added to " + name,
                        DatabaseNote());
        // The failed add left no context in added, so the DER is parsed again just to print its
        // serial number and subject.
        CCertContext parsed(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                         static_cast<DWORD>(der.size())));
        printf("already present %s %s\n", parsed ? SerialText(parsed.get()).c_str() : "?",
               parsed ? Subject(parsed.get()).c_str() : "");
    }
    return kExitOk;
}

}  // namespace quillcert

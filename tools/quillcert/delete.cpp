// quillcert delete: the certificates with a serial number, from one store.
#include <cstdio>

#include "cert_text.h"
#include "commands.h"
#include "stores.h"

namespace quillcert {

int Delete(const Args& args) {
    std::string wanted;
    if (!ParseSerial(args.Get("--serial"), &wanted))
        return Say(kExitUsage, "the serial number " + args.Get("--serial") +
                                   " is not hexadecimal (digits 0-9 and a-f, colons allowed)");
    int code = kExitOk;
    std::string name;
    CStoreHandle h = OpenStore(args.Get("--store"), false, &code, &name);
    if (!h)
        return code;
    // Matches are collected first and deleted after the enumeration, so deleting never
    // disturbs the walk through the store; each is looked up afresh to be deleted.
    std::vector<CCertContext> matches;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(h.get(), cert)) != nullptr)
        if (SameSerial(SerialText(cert), wanted))
            matches.emplace_back(CertCreateCertificateContext(
                X509_ASN_ENCODING, cert->pbCertEncoded, cert->cbCertEncoded));
    int deleted = 0;
    for (const CCertContext& copy : matches) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(h.get(), X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, copy.get(), nullptr);
        // Deleting frees the context passed in, whether or not it succeeds.
        if (found == nullptr || !CertDeleteCertificateFromStore(found))
            return Fail(kExitFailed, "cannot delete the certificate", DatabaseNote());
        ++deleted;
    }
    // Some CryptoAPI implementations write deletions out only when asked to.
    CertControlStore(h.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
    if (deleted == 0)
        return Say(kExitNotFound, "no certificate with serial number " + wanted + " in " + name);
    printf("deleted %d certificate%s\n", deleted, deleted == 1 ? "" : "s");
    return kExitOk;
}

}  // namespace quillcert

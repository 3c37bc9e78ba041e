// quillcert delete: the certificates with a serial number, from one store, and their key
// containers on this computer unless --keep-key (a container another certificate still uses is
// refused, unless --force).
#include <algorithm>
#include <cstdio>

#include "cert_text.h"
#include "commands.h"
#include "key_refs.h"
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
    // The copies carry no properties, so each match's key container is read here, from the
    // store's own context.
    std::vector<CCertContext> matches;
    std::vector<Container> containers;  // the key of each match; an empty name for none
    bool keepKeys = args.Has("--keep-key"), force = args.Has("--force");
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(h.get(), cert)) != nullptr)
        if (SameSerial(SerialText(cert), wanted)) {
            matches.emplace_back(CertCreateCertificateContext(
                X509_ASN_ENCODING, cert->pbCertEncoded, cert->cbCertEncoded));
            Container c;
            if (keepKeys || !ContainerOf(cert, &c))
                c = Container();
            containers.push_back(c);
        }
    // The keys go with the certificates; first make sure no other certificate still needs one,
    // so that a refusal leaves everything as it was. USB-key containers always stay.
    std::vector<Container> keys;
    for (const Container& c : containers) {
        if (c.name.empty() || IsTokenProvider(c.provider, c.type))
            continue;
        bool known = std::any_of(keys.begin(), keys.end(), [&](const Container& k) {
            return k.name == c.name && k.provider == c.provider;
        });
        if (known)
            continue;
        for (const CertUse& u : CertificatesUsing(c)) {
            bool leaving =
                u.store == name &&
                std::any_of(matches.begin(), matches.end(), [&](const CCertContext& m) {
                    return m.get()->cbCertEncoded == u.encoded.size() &&
                           std::equal(u.encoded.begin(), u.encoded.end(), m.get()->pbCertEncoded);
                });
            if (!leaving && !force)
                return Say(kExitRefused, "the key container " + c.name +
                                             " is also the key of certificate " + u.serial +
                                             " in " + u.store +
                                             "; add --keep-key to keep the key, or --force to "
                                             "delete it all the same");
        }
        keys.push_back(c);
    }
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
    for (const Container& k : keys) {
        if (!DeleteContainer(k))
            return Fail(kExitFailed,
                        "the certificate is deleted, its key container " + k.name + " is not");
        printf("deleted key container %s\n", k.name.c_str());
    }
    return kExitOk;
}

}  // namespace quillcert

// quillcert list and show: what a store holds, with the dates and the key of each certificate.
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cert_text.h"
#include "commands.h"
#include "stores.h"

namespace quillcert {

namespace {

// Whether a person reads the listing (standard output is a terminal).
bool Interactive() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

// The heading flag picks between two layouts: with it, the store name comes first and entries are
// indented; without it, the output is certificates alone. The caller keeps ownership of the store.
void ListOne(HCERTSTORE store, const std::string& name, bool heading) {
    if (heading)
        printf("%s:\n", name.c_str());
    int count = 0;
    PCCERT_CONTEXT cert = nullptr;
    // Passing the previous certificate back frees it, so the loop must run to null and must not
    // keep a certificate past its pass.
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        ++count;
        std::string mark = ValidityMark(cert);
        // The temporary strings behind the c_str() calls live until printf returns, so they may be
        // built in the argument list. Ten characters are enough for a date such as 2026-12-31, and
        // a mark "expired" prints as " [expired]".
        printf("%s%s key=%s valid %s .. %s%s\n    subject: %s\n    issuer:  %s\n",
               heading ? "  " : "", SerialText(cert).c_str(),
               KeyProvInfo(cert).empty() ? "no" : "yes",
               TimeText(cert->pCertInfo->NotBefore).substr(0, 10).c_str(),
               TimeText(cert->pCertInfo->NotAfter).substr(0, 10).c_str(),
               mark.empty() ? "" : (" [" + mark + "]").c_str(), Subject(cert).c_str(),
               Issuer(cert).c_str());
    }
    if (count == 0 && heading)
        printf("  (empty)\n");
    // One store's listing is its certificates alone, so a script reads nothing; a person is told.
    if (count == 0 && !heading && Interactive())
        fprintf(stderr, "quillcert: %s holds no certificates\n", name.c_str());
}

}  // namespace

int List(const Args& args) {
    int code = kExitOk;
    std::string name;
    if (args.Has("--store")) {
        // Passing true lets a store outside the known five be listed too.
        CStoreHandle h = OpenStore(args.Get("--store"), true, &code, &name);
        if (!h)
            return code;
        ListOne(h.get(), name, false);
        return kExitOk;
    }
    // Every store the plug-in reads, each under its name.
    for (const char* known : kKnownStores) {
        // The first store that does not open ends the listing with its exit code; stores already
        // printed stay printed.
        CStoreHandle h = OpenStore(known, false, &code, &name);
        if (!h)
            return code;
        ListOne(h.get(), name, true);
    }
    return kExitOk;
}

int Show(const Args& args) {
    std::string wanted;
    // Parsing first means a mistyped serial is reported as a usage error instead of as a
    // certificate not found.
    if (!ParseSerial(args.Get("--serial"), &wanted))
        return Say(kExitUsage, "the serial number " + args.Get("--serial") +
                                   " is not hexadecimal (digits 0-9 and a-f, colons allowed)");
    // The 5 below is the length of kKnownStores as declared in stores.h, so the two must change
    // together.
    std::vector<std::string> names;
    if (args.Has("--store"))
        names.push_back(args.Get("--store"));
    else
        names.assign(kKnownStores, kKnownStores + 5);
    // The count spans all stores. The same serial in MY and CA prints two blocks, and not found is
    // reported only when no store had a match.
    int found = 0, code = kExitOk;
    for (const std::string& n : names) {
        std::string name;
        // Unlike List, this passes false for a named store, so a name outside the known five is
        // refused.
        CStoreHandle h = OpenStore(n, false, &code, &name);
        if (!h)
            return code;
        PCCERT_CONTEXT cert = nullptr;
        while ((cert = CertEnumCertificatesInStore(h.get(), cert)) != nullptr) {
            // Skipping with continue leaks nothing, since the next enumeration call frees this
            // certificate.
            if (!SameSerial(SerialText(cert), wanted))
                continue;
            ++found;
            std::string mark = ValidityMark(cert), key = KeyText(cert);
            // This points into the certificate's own memory and is valid only until the next
            // enumeration call. It is the fallback key type for keys that are not SM2, with "?"
            // when there is no identifier.
            const char* alg = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
            printf(
                "store:       %s\nserial:      %s\nsubject:     %s\nissuer:      %s\n"
                "not before:  %s\nnot after:   %s%s\nkey type:    %s\nsha1:        %s\n"
                "key:         %s\n\n",
                name.c_str(), SerialText(cert).c_str(), Subject(cert).c_str(), Issuer(cert).c_str(),
                TimeText(cert->pCertInfo->NotBefore).c_str(),
                TimeText(cert->pCertInfo->NotAfter).c_str(),
                mark.empty() ? "" : (" [" + mark + "]").c_str(),
                HasSm2Key(cert) ? "SM2" : (alg != nullptr ? alg : "?"), Thumbprint(cert).c_str(),
                key.empty() ? "none" : key.c_str());
        }
    }
    if (found == 0)
        return Say(kExitNotFound, "no certificate with serial number " + wanted);
    return kExitOk;
}

}  // namespace quillcert

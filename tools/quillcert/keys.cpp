// quillcert keys: the key containers on this computer with the certificates that use them, and
// the deletion of one that no certificate needs any more.
#include <cstdio>

#include "commands.h"
#include "key_refs.h"

namespace quillcert {

int Keys(const Args& args) {
    std::vector<Container> all = SoftwareContainers();
    // The provider filter runs before both listing and deletion, so it also settles which
    // container is meant when two providers hold the same name. The comparison is exact, letter
    // case included.
    if (args.Has("--provider")) {
        std::wstring wanted = Wide(args.Get("--provider"));
        std::vector<Container> some;
        for (const Container& c : all)
            if (c.provider == wanted)
                some.push_back(c);
        all.swap(some);
    }
    if (!args.Has("--delete")) {
        std::wstring shown;
        for (const Container& c : all) {
            // One heading per provider works because SoftwareContainers appends all containers of
            // one provider before those of the next; a list in another order would repeat
            // headings.
            if (c.provider != shown) {
                printf("%s:\n", Narrow(c.provider.c_str()).c_str());
                shown = c.provider;
            }
            std::vector<CertUse> uses = CertificatesUsing(c);
            printf("  %s\n", c.name.c_str());
            if (uses.empty())
                printf("    no certificate (quillcert keys --delete %s removes it)\n",
                       c.name.c_str());
            for (const CertUse& u : uses)
                printf("    certificate %s in %s: %s\n", u.serial.c_str(), u.store.c_str(),
                       u.subject.c_str());
        }
        if (all.empty())
            printf("no key containers\n");
        return kExitOk;
    }

    std::string name = args.Get("--delete");
    std::vector<Container> matches;
    for (const Container& c : all)
        if (c.name == name)
            matches.push_back(c);
    // Containers of token providers were never put in the list, so naming one ends here as not
    // found.
    if (matches.empty())
        return Say(kExitNotFound,
                   "no key container " + name +
                       " on this computer (USB-key containers are not deleted here)");
    // If two providers both hold a container "web", there are two matches and nothing is deleted;
    // adding --provider leaves one.
    if (matches.size() > 1)
        return Say(kExitUsage,
                   "several providers hold a container " + name + ": name one with --provider");
    const Container& c = matches.front();
    std::vector<CertUse> uses = CertificatesUsing(c);
    // --force skips only this refusal. The lookup and the check for a single match above still
    // apply.
    if (!uses.empty() && !args.Has("--force")) {
        std::string list;
        // The separator is chosen before the append, so the first entry gets none: two uses read
        // "A in MY, B in CA".
        for (const CertUse& u : uses)
            list += (list.empty() ? "" : ", ") + u.serial + " in " + u.store;
        return Say(kExitRefused, "the key " + name + " is still the key of certificate " + list +
                                     "; delete the certificate first (quillcert delete), or add "
                                     "--force to delete the key anyway");
    }
    // Only the key container goes; certificates that named it stay in their stores.
    if (!DeleteContainer(c))
        return Fail(kExitFailed, "cannot delete the key container " + name);
    printf("deleted key container %s of %s\n", name.c_str(), Narrow(c.provider.c_str()).c_str());
    return kExitOk;
}

}  // namespace quillcert

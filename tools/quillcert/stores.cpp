/*
 * Turns store names into the plug-in's spelling and opens them as system stores of the current
 * user. OpenStore runs each name through KnownStore first: a match is opened under its table
 * spelling, another name as typed and only with create set. On refusal or failure it sets *code
 * and returns an empty handle, so callers test the handle first; on success *code is left alone.
 */
#include "stores.h"

#include "cli.h"

namespace quillcert {

const char* const kKnownStores[5] = {"MY", "ORVEN", "CA", "Root", "Trust"};

std::string KnownStore(const std::string& name) {
    for (const char* known : kKnownStores) {
        std::string k = known;
        if (k.size() != name.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < k.size() && same; ++i) {
            char a = k[i], b = name[i];
            // Only ASCII letters are folded, whatever the locale: "root" and "ROOT" both give
            // "Root".
            if (a >= 'a' && a <= 'z')
                a = static_cast<char>(a - 'a' + 'A');
            if (b >= 'a' && b <= 'z')
                b = static_cast<char>(b - 'a' + 'A');
            same = a == b;
        }
        if (same)
            return k;
    }
    return std::string();
}

std::string DatabaseNote() {
    std::string path = DatabasePath();
    return path.empty() ? std::string() : "database " + path;
}

CStoreHandle OpenStore(const std::string& name, bool create, int* code, std::string* opened) {
    std::string known = KnownStore(name);
    if (known.empty() && !create) {
        *code = Say(kExitRefused, "unknown store " + name +
                                      " (the plug-in reads MY, ORVEN, CA, Root and Trust); "
                                      "add --create to make a new store of that name");
        return CStoreHandle();
    }
    *opened = known.empty() ? name : known;
    std::wstring wide = Wide(*opened);
    CStoreHandle h(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                 wide.c_str()));
    if (!h)
        *code = Fail(kExitStore, "cannot open the store " + *opened, DatabaseNote());
    return h;
}

}  // namespace quillcert

// Key containers of the software providers in the user database. A container is a name under a
// provider (compared ignoring ASCII case, as Windows does) holding at most one key pair per key
// spec, each stored as PKCS#8 with the certificate that KP_CERTIFICATE attached to it.
// Every change is one transaction; names are bound parameters.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "crypt_provider.h"

namespace quill::posix {

struct ContainerScope {
    std::string provider;  // provider name, UTF-8
    bool machine;          // CRYPT_MACHINE_KEYSET: a namespace of its own
};

struct StoredKey {
    sqlite3_int64 rowId = 0;
    DWORD keySpec = 0;
    ALG_ID algId = 0;
    bool exportable = false;
    Bytes pkcs8;
    Bytes certificate;
};

// Each returns ERROR_SUCCESS or the error for GetLastError().
DWORD LoadContainer(const ContainerScope& scope, const std::string& name, sqlite3_int64* id,
                    std::vector<StoredKey>* keys);  // NTE_BAD_KEYSET when missing
DWORD CreateContainer(const ContainerScope& scope, const std::string& name,
                      sqlite3_int64* id);  // NTE_EXISTS when present
// Sets *id to the row the container had.
DWORD DeleteContainer(const ContainerScope& scope, const std::string& name, sqlite3_int64* id);
DWORD ListContainers(const ContainerScope& scope, std::vector<std::string>* names);
// Puts a key pair into its slot, replacing the one there; sets key->rowId. NTE_BAD_KEYSET when
// the container was deleted meanwhile. A key pair with a certificate attached (KP_CERTIFICATE)
// is never replaced by a different one: that fails with NTE_EXISTS, for CryptGenKey and
// CryptImportKey alike; the same pair again keeps its certificate.
DWORD StoreKey(sqlite3_int64 containerId, StoredKey* key);
// KP_CERTIFICATE of a stored key pair; NTE_BAD_KEY when the pair was replaced or deleted.
DWORD StoreCertificate(sqlite3_int64 keyRowId, const Bytes& certificate);

// Makes a container that lives in this process's memory only (its id and key row ids are
// negative); the functions above serve it as they serve a stored one. It is where a PKCS#12
// import with PKCS12_NO_PERSIST_KEY keeps its keys: it goes with the process, so an import that
// is killed leaves no key behind. NTE_EXISTS when a container of the name exists either way.
DWORD CreateVolatileContainer(const ContainerScope& scope, const std::string& name,
                              sqlite3_int64* id);

}  // namespace quill::posix

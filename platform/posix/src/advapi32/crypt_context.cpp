// The CryptoAPI provider calls: handle checks, flag checks and the size-query protocol live here,
// the rest is the provider's (crypt_provider.h).
#include <algorithm>
#include <cstring>

#include "crypt_handles.h"
#include "crypt_internal.h"
#include "entry_point.h"
#include "utf8.h"
#include "windows.h"

using namespace quill::posix;

namespace {

// Counted in WCHAR units by WideLength before conversion to UTF-8, so the limit does not depend on
// how many bytes a character takes: 259 units pass and 260 are refused.
constexpr DWORD kMaxContainerName = 259;  // characters
// Types 1 to 999 go on to the provider lookup; 0 and 1000 both fail with NTE_BAD_PROV_TYPE.
constexpr DWORD kMaxProvType = 999;

// UTF-8 of wide text, for names; false when it is not valid text.
bool Utf8(const WCHAR* text, std::string* out) {
    // CryptAcquireContextW hands its optional names over unchecked, so text can be nullptr here.
    return utf8::FromWideStrict(text, out);
}

// Wide text of a CP_ACP (UTF-8) argument of an ANSI entry point; nullptr stays nullptr.
const WCHAR* Widen(LPCSTR text, std::wstring* out) {
    // Keeping nullptr apart from an empty string lets the wide entry point see an omitted name
    // exactly as the ANSI caller left it out.
    if (text == nullptr)
        return nullptr;
    *out = utf8::ToWide(text);
    // The pointer borrows the buffer of *out, so the caller's string must stay alive and unchanged
    // for as long as the result is in use.
    return out->c_str();
}

// Walks to the terminating zero, so text must be non-null and terminated; the caller tests for
// nullptr first. The zero is not counted: "abc" gives 3.
size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// The rest of a Get*Param call on a key or hash once its handle is known: argument checks, then
// the object's value through the size-query protocol.
template <typename Object>
BOOL AnswerParam(Object& object, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    // The order of the checks decides which error a call with several mistakes gets: missing
    // length pointer first, then flags, then whatever the object says about dwParam.
    if (pdwDataLen == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0)
        return Fail(NTE_BAD_FLAGS);
    Bytes value;
    // The value is fetched in full on each call, including one that only asks for its size, so any
    // side effect of GetParam happens on the size query too.
    DWORD got = object.GetParam(dwParam, &value);
    if (got != ERROR_SUCCESS)
        return Fail(got);
    return ReturnBytes(kAdvapiSizes, value, pbData, pdwDataLen);
}

}  // namespace

extern "C" {

// Turns names and a type into a provider, asks that provider for a context and publishes it as a
// handle. The arguments are checked before Acquire runs, so a malformed call cannot create or
// delete a container.
BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags) {
    // Built outside the lambda because __func__ inside it would name the lambda's operator() and
    // not the API function.
    const Call call = Called(__func__, phProv, szContainer, szProvider, dwProvType, dwFlags);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        // The pointer has to be tested before the handle is zeroed. After that, each failing path
        // below leaves the caller with 0 and not with a stale value.
        if (phProv == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        *phProv = 0;
        if (dwProvType == 0 || dwProvType > kMaxProvType)
            return Fail(NTE_BAD_PROV_TYPE);
        // Bits outside this set are refused, for example 0x1. Whether the known flags make sense
        // together is not checked here; Acquire receives dwFlags as given.
        constexpr DWORD kKnownFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                                      CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
        if ((dwFlags & ~kKnownFlags) != 0)
            return Fail(NTE_BAD_FLAGS);

        std::string providerName, containerName;
        // A provider name that is not valid text gets the same error as a name that no provider
        // has, further down.
        if (!Utf8(szProvider, &providerName))
            return Fail(NTE_KEYSET_NOT_DEF);
        // The nullptr test must come first, since WideLength reads through its argument. An
        // over-long name and one that is not valid text share NTE_BAD_KEYSET_PARAM.
        if (szContainer != nullptr && WideLength(szContainer) > kMaxContainerName)
            return Fail(NTE_BAD_KEYSET_PARAM);
        if (!Utf8(szContainer, &containerName))
            return Fail(NTE_BAD_KEYSET_PARAM);

        // A borrowed pointer: nothing here frees the provider, and the entry keeps using it for as
        // long as the handle lives.
        CspProvider* provider = nullptr;
        // Without a name the type alone picks the provider. With a name the type must still agree,
        // so naming a provider of type 1 while passing 24 fails with NTE_PROV_TYPE_NO_MATCH and
        // does not fall back to the default one.
        if (providerName.empty()) {
            provider = DefaultProvider(dwProvType);
            if (provider == nullptr)
                return Fail(NTE_PROV_TYPE_NOT_DEF);
        } else {
            provider = FindProvider(providerName);
            if (provider == nullptr)
                return Fail(NTE_KEYSET_NOT_DEF);
            if (provider->Type() != dwProvType)
                return Fail(NTE_PROV_TYPE_NO_MATCH);
        }

        // The entry exists before Acquire so that the context is written straight into it. If
        // Acquire fails, the shared_ptr drops the entry and no handle was ever given out.
        auto entry = std::make_shared<ProvEntry>();
        entry->provider = provider;
        DWORD acquired = provider->Acquire(containerName, dwFlags, &entry->context);
        if (acquired != ERROR_SUCCESS)
            return Fail(acquired);
        // CRYPT_DELETEKEYSET succeeds without a context.
        if (entry->context != nullptr)
            *phProv = AddHandle(std::move(entry));
        // Reached with *phProv still 0 when no context came back. Because such an entry is never
        // published here, the other calls can dereference entry->context without a null test.
        return TRUE;
    });
}

// Widens both names and leaves all checks to the wide version, so the two cannot drift apart in
// flags, limits or error codes.
BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags) {
    const Call call = Called(__func__, phProv, szContainer, szProvider, dwProvType, dwFlags);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        // Declared inside the lambda and outliving the nested call, because Widen returns pointers
        // into these two strings.
        std::wstring container, provider;
        return CryptAcquireContextW(phProv, Widen(szContainer, &container),
                                    Widen(szProvider, &provider), dwProvType, dwFlags);
    });
}

// Gives up one reference to the provider handle. A zero handle and an unknown one both fail with
// NTE_BAD_UID.
BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    const Call call = Called(__func__, hProv, dwFlags);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        if (hProv == 0)
            return Fail(NTE_BAD_UID);
        if (!ReleaseProv(hProv))
            return Fail(NTE_BAD_UID);
        // Flags are judged after the release, as on Windows: with a nonzero dwFlags the call
        // returns FALSE although the reference is already gone, so the caller must not release
        // again because of that error.
        return dwFlags == 0 ? TRUE : Fail(NTE_BAD_FLAGS);
    });
}

BOOL WINAPI CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags) {
    const Call call = Called(__func__, hProv, pdwReserved, dwFlags);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        if (pdwReserved != nullptr || dwFlags != 0)
            return Fail(ERROR_INVALID_PARAMETER);
        std::shared_ptr<ProvEntry> entry = FindProv(hProv);
        if (entry == nullptr)
            return Fail(NTE_BAD_UID);
        // The handle value stays the same and the count sits in the shared entry, so each added
        // reference needs its own CryptReleaseContext.
        ++entry->refs;
        return TRUE;
    });
}

// Answers what the provider and the context know directly, runs the container enumeration from
// state kept in the handle's entry, and passes other parameters on to the context.
BOOL WINAPI CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags) {
    const Call call = Called(__func__, hProv, dwParam, pbData, pdwDataLen, dwFlags);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        std::shared_ptr<ProvEntry> entry = FindProv(hProv);
        if (entry == nullptr)
            return Fail(NTE_BAD_UID);
        if (pdwDataLen == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        // Both references point into objects reached through entry; the local shared_ptr keeps
        // that entry alive until the call ends, even if another thread releases the handle
        // meanwhile.
        CspProvider& provider = *entry->provider;
        CspContext& context = *entry->context;
        switch (dwParam) {
            case PP_NAME:
                // The size includes the terminating zero, so a name of 10 bytes is answered as 11.
                return ReturnBytes(kAdvapiSizes, provider.Name(), std::strlen(provider.Name()) + 1,
                                   pbData, pdwDataLen);
            // Both parameters get the same answer, the container name in UTF-8 with its
            // terminating zero.
            case PP_CONTAINER:
            case PP_UNIQUE_CONTAINER: {
                std::string name = context.ContainerName();
                return ReturnBytes(kAdvapiSizes, name.c_str(), name.size() + 1, pbData, pdwDataLen);
            }
            case PP_PROVTYPE:
                return ReturnDword(kAdvapiSizes, provider.Type(), pbData, pdwDataLen);
            case PP_IMPTYPE:
                return ReturnDword(kAdvapiSizes, provider.ImplType(), pbData, pdwDataLen);
            case PP_VERSION:
                return ReturnDword(kAdvapiSizes, provider.Version(), pbData, pdwDataLen);
            // The walk works on a list held in the entry, so everyone using this handle shares one
            // position. A walk in progress does not see containers added or deleted later;
            // CRYPT_FIRST reads the list afresh.
            case PP_ENUMCONTAINERS: {
                // The first call on a handle starts a walk even without CRYPT_FIRST. This runs
                // before the size query is recognised, so a size query with CRYPT_FIRST also
                // reloads the list and rewinds.
                if ((dwFlags & CRYPT_FIRST) != 0 || !entry->enumStarted) {
                    DWORD listed = context.EnumContainers(&entry->enumNames);
                    if (listed != ERROR_SUCCESS)
                        return Fail(listed);
                    // Set after the listing has succeeded: if the very first listing fails,
                    // enumStarted stays false and the next call tries again.
                    entry->enumNext = 0;
                    entry->enumStarted = true;
                }
                if (pbData == nullptr) {
                    // The size query answers the longest name, so one buffer serves the whole walk.
                    size_t longest = 0;
                    // Each size counts the terminating zero: "a" and "key-01" give 7. An empty
                    // list answers 1, so the caller gets a usable buffer size and learns of the
                    // end from the following data call.
                    for (const std::string& name : entry->enumNames)
                        longest = std::max(longest, name.size() + 1);
                    *pdwDataLen = static_cast<DWORD>(std::max<size_t>(longest, 1));
                    return TRUE;
                }
                // The position stays at the end, so further data calls repeat ERROR_NO_MORE_ITEMS
                // until CRYPT_FIRST restarts the walk.
                if (entry->enumNext >= entry->enumNames.size())
                    return Fail(ERROR_NO_MORE_ITEMS);
                const std::string& name = entry->enumNames[entry->enumNext];
                // The position moves on after a successful copy and not before, so a caller whose
                // buffer was too short can retry with a larger one and gets the same name.
                if (!ReturnBytes(kAdvapiSizes, name.c_str(), name.size() + 1, pbData, pdwDataLen))
                    return FALSE;
                ++entry->enumNext;
                return TRUE;
            }
            default:
                // The context receives the raw buffer, length pointer and flags, so it has to
                // carry out the size-query protocol for these parameters itself.
                return Succeed(context.GetExtraParam(dwParam, pbData, pdwDataLen, dwFlags));
        }
    });
}

BOOL WINAPI CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    const Call call = Called(__func__, hProv, dwParam, pbData, dwFlags);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        std::shared_ptr<ProvEntry> entry = FindProv(hProv);
        if (entry == nullptr)
            return Fail(NTE_BAD_UID);
        // pbData goes on as it came, nullptr included; the context decides which parameters need
        // data.
        return Succeed(entry->context->SetParam(dwParam, pbData, dwFlags));
    });
}

// Has the context make the key, then wraps it in an entry of its own and returns a handle to that
// entry.
BOOL WINAPI CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    const Call call = Called(__func__, hProv, Algid, dwFlags, phKey);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        std::shared_ptr<ProvEntry> entry = FindProv(hProv);
        if (entry == nullptr)
            return Fail(NTE_BAD_UID);
        if (phKey == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        auto key = std::make_shared<KeyEntry>();
        // The key entry carries the context it was made in, as the entries of the other key and
        // hash calls do.
        key->context = entry->context;
        // *phKey is written after this succeeds; on failure the caller's variable keeps its old
        // content, unlike *phProv in CryptAcquireContextW.
        DWORD made = entry->context->GenKey(Algid, dwFlags, &key->key);
        if (made != ERROR_SUCCESS)
            return Fail(made);
        *phKey = AddHandle(std::move(key));
        return TRUE;
    });
}

// Opens a key pair the context already has. Each successful call adds a new entry and handle, so
// each needs its own CryptDestroyKey, even for the same dwKeySpec.
BOOL WINAPI CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    const Call call = Called(__func__, hProv, dwKeySpec, phUserKey);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        std::shared_ptr<ProvEntry> entry = FindProv(hProv);
        if (entry == nullptr)
            return Fail(NTE_BAD_UID);
        if (phUserKey == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        auto key = std::make_shared<KeyEntry>();
        key->context = entry->context;
        DWORD found = entry->context->GetUserKey(dwKeySpec, &key->key);
        if (found != ERROR_SUCCESS)
            return Fail(found);
        *phUserKey = AddHandle(std::move(key));
        return TRUE;
    });
}

// Takes the entry out of the handle table. A call that already holds the shared_ptr from FindKey
// keeps the entry alive until it returns.
BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey) {
    const Call call = Called(__func__, hKey);
    return Guard(Channel::kCrypt, call, FALSE,
                 [&]() -> BOOL { return RemoveKey(hKey) ? TRUE : Fail(NTE_BAD_KEY); });
}

// Writes a key as a blob. Any nonzero hExpKey is refused, but the error tells the two cases apart:
// NTE_BAD_KEY for a handle that names no key, NTE_BAD_KEY_STATE for one that does.
BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                           BYTE* pbData, DWORD* pdwDataLen) {
    const Call call = Called(__func__, hKey, hExpKey, dwBlobType, dwFlags, pbData, pdwDataLen);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        std::shared_ptr<KeyEntry> entry = FindKey(hKey);
        if (entry == nullptr)
            return Fail(NTE_BAD_KEY);
        if (pdwDataLen == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        // Blobs protected by a session key are not offered.
        if (hExpKey != 0)
            return Fail(FindKey(hExpKey) == nullptr ? NTE_BAD_KEY : NTE_BAD_KEY_STATE);
        Bytes blob;
        // The blob is built in full even when pbData is nullptr, so a size query fails with the
        // same errors as the real export, and the size it reports is that of an actual blob.
        DWORD exported = entry->key->Export(dwBlobType, dwFlags, &blob);
        if (exported != ERROR_SUCCESS)
            return Fail(exported);
        return ReturnBytes(kAdvapiSizes, blob, pbData, pdwDataLen);
    });
}

// The counterpart of CryptExportKey: the context parses the blob and the result becomes a new key
// handle.
BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                           DWORD dwFlags, HCRYPTKEY* phKey) {
    const Call call = Called(__func__, hProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        std::shared_ptr<ProvEntry> entry = FindProv(hProv);
        if (entry == nullptr)
            return Fail(NTE_BAD_UID);
        if (pbData == nullptr || dwDataLen == 0 || phKey == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        // A key to unwrap the blob with is refused by the same rule as hExpKey in CryptExportKey,
        // before the blob is looked at.
        if (hPubKey != 0)
            return Fail(FindKey(hPubKey) == nullptr ? NTE_BAD_KEY : NTE_BAD_KEY_STATE);
        auto key = std::make_shared<KeyEntry>();
        key->context = entry->context;
        DWORD imported = entry->context->ImportKey(pbData, dwDataLen, dwFlags, &key->key);
        if (imported != ERROR_SUCCESS)
            return Fail(imported);
        *phKey = AddHandle(std::move(key));
        return TRUE;
    });
}

BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                             DWORD dwFlags) {
    const Call call = Called(__func__, hKey, dwParam, pbData, pdwDataLen, dwFlags);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        std::shared_ptr<KeyEntry> entry = FindKey(hKey);
        if (entry == nullptr)
            return Fail(NTE_BAD_KEY);
        return AnswerParam(*entry->key, dwParam, pbData, pdwDataLen, dwFlags);
    });
}

BOOL WINAPI CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    const Call call = Called(__func__, hKey, dwParam, pbData, dwFlags);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        std::shared_ptr<KeyEntry> entry = FindKey(hKey);
        if (entry == nullptr)
            return Fail(NTE_BAD_KEY);
        // The API passes no length with pbData, so SetParam has to know from dwParam how many
        // bytes it may read.
        if (pbData == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        return Succeed(entry->key->SetParam(dwParam, pbData, dwFlags));
    });
}

// Fetches the key pair of dwKeySpec, lays out its public half as a CERT_PUBLIC_KEY_INFO and copies
// that to the caller. The object identifier, flags and auxiliary data have no effect on the
// result.
BOOL WINAPI CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                       DWORD dwKeySpec, DWORD dwCertEncodingType,
                                       LPSTR pszPublicKeyObjId, DWORD dwFlags, void* pvAuxInfo,
                                       PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
    const Call call = Called(__func__, hCryptProvOrNCryptKey, dwKeySpec, dwCertEncodingType,
                             pszPublicKeyObjId, dwFlags, pvAuxInfo, pInfo, pcbInfo);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        (void)pszPublicKeyObjId;
        (void)dwFlags;
        (void)pvAuxInfo;
        std::shared_ptr<ProvEntry> entry = FindProv(hCryptProvOrNCryptKey);
        if (entry == nullptr)
            return Fail(NTE_BAD_UID);
        if (pcbInfo == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        // The macro keeps the low 16 bits, where the certificate encoding sits. X509_ASN_ENCODING
        // | PKCS_7_ASN_ENCODING is 0x10001 and passes as 1; PKCS_7_ASN_ENCODING alone, 0x10000,
        // leaves 0 and fails.
        if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING)
            return Fail(ERROR_FILE_NOT_FOUND);
        // The key is used directly and never put behind a handle, so the caller has nothing to
        // destroy afterwards.
        std::shared_ptr<CspKey> key;
        DWORD found = entry->context->GetUserKey(dwKeySpec, &key);
        if (found != ERROR_SUCCESS)
            return Fail(found);
        Bytes block;
        // No Fail here: the last error is whatever PublicKeyInfoBlock left behind, and a new
        // failing path in that function has to set it.
        if (!PublicKeyInfoBlock(key->PublicKey(), &block))
            return FALSE;
        // The structure holds pointers to data that follows it in the same block, so a plain byte
        // copy would leave them pointing into the local block. PublicKeyInfoRelocate writes it for
        // its final address, which is why ReturnSized is used and not ReturnBytes.
        return ReturnSized(kAdvapiSizes, block.size(), pInfo, pcbInfo,
                           [&](BYTE* out) { PublicKeyInfoRelocate(block, out); });
    });
}

BOOL WINAPI CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                     DWORD dwKeySpec, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
    const Call call =
        Called(__func__, hCryptProvOrNCryptKey, dwKeySpec, dwCertEncodingType, pInfo, pcbInfo);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        // The three arguments filled in here are the ones the Ex version ignores.
        return CryptExportPublicKeyInfoEx(hCryptProvOrNCryptKey, dwKeySpec, dwCertEncodingType,
                                          nullptr, 0, nullptr, pInfo, pcbInfo);
    });
}

// Makes a key handle from a public key structure, such as the one CryptExportPublicKeyInfo fills
// in.
BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey) {
    const Call call = Called(__func__, hCryptProv, dwCertEncodingType, pInfo, phKey);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        std::shared_ptr<ProvEntry> entry = FindProv(hCryptProv);
        if (entry == nullptr)
            return Fail(NTE_BAD_UID);
        // pInfo is dereferenced for the context below, so it must be ruled out as nullptr here.
        if (pInfo == nullptr || phKey == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING)
            return Fail(ERROR_FILE_NOT_FOUND);
        auto key = std::make_shared<KeyEntry>();
        key->context = entry->context;
        DWORD imported = entry->context->ImportPublicKeyInfo(*pInfo, &key->key);
        if (imported != ERROR_SUCCESS)
            return Fail(imported);
        *phKey = AddHandle(std::move(key));
        return TRUE;
    });
}

// Starts a hash in the provider's context. The hash entry keeps that context, and signing and
// verifying later work through it without a provider handle.
BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                            HCRYPTHASH* phHash) {
    const Call call = Called(__func__, hProv, Algid, hKey, dwFlags, phHash);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        std::shared_ptr<ProvEntry> entry = FindProv(hProv);
        if (entry == nullptr)
            return Fail(NTE_BAD_UID);
        if (phHash == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        // Keyed hashes (MAC, HMAC) are not offered; plain hashes take no key.
        if (hKey != 0)
            return Fail(FindKey(hKey) == nullptr ? NTE_BAD_KEY : NTE_BAD_ALGID);
        auto hash = std::make_shared<HashEntry>();
        hash->context = entry->context;
        DWORD made = entry->context->CreateHash(Algid, dwFlags, &hash->hash);
        if (made != ERROR_SUCCESS)
            return Fail(made);
        *phHash = AddHandle(std::move(hash));
        return TRUE;
    });
}

BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    const Call call = Called(__func__, hHash, pbData, dwDataLen, dwFlags);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        std::shared_ptr<HashEntry> entry = FindHash(hHash);
        if (entry == nullptr)
            return Fail(NTE_BAD_HASH);
        // A null pointer with length 0 is accepted as an empty piece of data; with any other
        // length it is an error.
        if (pbData == nullptr && dwDataLen != 0)
            return Fail(ERROR_INVALID_PARAMETER);
        return Succeed(entry->hash->HashData(pbData, dwDataLen, dwFlags));
    });
}

BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags) {
    const Call call = Called(__func__, hHash, dwParam, pbData, pdwDataLen, dwFlags);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        std::shared_ptr<HashEntry> entry = FindHash(hHash);
        if (entry == nullptr)
            return Fail(NTE_BAD_HASH);
        // As on Windows, even the size query of HP_HASHVAL finishes the hash.
        return AnswerParam(*entry->hash, dwParam, pbData, pdwDataLen, dwFlags);
    });
}

BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash) {
    const Call call = Called(__func__, hHash);
    return Guard(Channel::kCrypt, call, FALSE,
                 [&]() -> BOOL { return RemoveHash(hHash) ? TRUE : Fail(NTE_BAD_HASH); });
}

// Signs in two steps: a first SignHash call that only finds the size, then the real one once the
// caller's buffer is known to be large enough. The key is the context's own pair chosen by
// dwKeySpec.
BOOL WINAPI CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen) {
    const Call call =
        Called(__func__, hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pdwSigLen);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        (void)szDescription;  // no longer used by CryptoAPI
        std::shared_ptr<HashEntry> entry = FindHash(hHash);
        if (entry == nullptr)
            return Fail(NTE_BAD_HASH);
        if (pdwSigLen == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        Bytes signature;
        // The caller's capacity must be saved now, because *pdwSigLen is overwritten with the
        // needed size before the two are compared.
        DWORD available = *pdwSigLen;
        bool sizeOnly = pbSignature == nullptr;
        // The true argument asks for the size alone. Errors it finds are reported before
        // *pdwSigLen is touched.
        DWORD signedOk =
            entry->context->SignHash(*entry->hash, dwKeySpec, dwFlags, true, &signature);
        if (signedOk != ERROR_SUCCESS)
            return Fail(signedOk);
        *pdwSigLen = static_cast<DWORD>(signature.size());
        if (sizeOnly)
            return TRUE;
        // With a 256-byte signature and room for 100, the caller gets ERROR_MORE_DATA and 256 in
        // *pdwSigLen, and the signing step below is not run.
        if (available < signature.size())
            return Fail(ERROR_MORE_DATA);
        signedOk = entry->context->SignHash(*entry->hash, dwKeySpec, dwFlags, false, &signature);
        if (signedOk != ERROR_SUCCESS)
            return Fail(signedOk);
        *pdwSigLen = available;
        // ReturnBytes reads the capacity from *pdwSigLen, hence the restore just above. With room
        // for 300 and a 256-byte signature the variable goes 300, 256, 300 and ends at 256.
        return ReturnBytes(kAdvapiSizes, signature, pbSignature, pdwSigLen);
    });
}

BOOL WINAPI CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen) {
    const Call call =
        Called(__func__, hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pdwSigLen);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        (void)szDescription;
        // The description is dropped and not widened, since the wide version ignores it as well.
        return CryptSignHashW(hHash, dwKeySpec, nullptr, dwFlags, pbSignature, pdwSigLen);
    });
}

// Checks a signature over the hash with the key behind hPubKey. Handles are resolved first, so a
// bad hash or key handle is reported ahead of a bad signature argument.
BOOL WINAPI CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                  HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
    const Call call =
        Called(__func__, hHash, pbSignature, dwSigLen, hPubKey, szDescription, dwFlags);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        (void)szDescription;
        std::shared_ptr<HashEntry> entry = FindHash(hHash);
        if (entry == nullptr)
            return Fail(NTE_BAD_HASH);
        std::shared_ptr<KeyEntry> key = FindKey(hPubKey);
        if (key == nullptr)
            return Fail(NTE_BAD_KEY);
        // Tested before the length, so nullptr with length 0 is ERROR_INVALID_PARAMETER while a
        // valid pointer with length 0 is NTE_BAD_SIGNATURE.
        if (pbSignature == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        // No signature bytes are a signature that does not verify, as any other wrong one.
        if (dwSigLen == 0)
            return Fail(NTE_BAD_SIGNATURE);
        // The work is done by the context the hash was created in; the key's own context is not
        // consulted, and nothing here requires the two to be the same.
        return Succeed(entry->context->VerifySignature(*entry->hash, *key->key, pbSignature,
                                                       dwSigLen, dwFlags));
    });
}

BOOL WINAPI CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                  HCRYPTKEY hPubKey, LPCSTR szDescription, DWORD dwFlags) {
    const Call call =
        Called(__func__, hHash, pbSignature, dwSigLen, hPubKey, szDescription, dwFlags);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        (void)szDescription;
        // Passes nullptr for the description, as CryptSignHashA does; the signature bytes are
        // binary and need no conversion.
        return CryptVerifySignatureW(hHash, pbSignature, dwSigLen, hPubKey, nullptr, dwFlags);
    });
}

}  // extern "C"

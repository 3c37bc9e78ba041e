// The CryptoAPI provider calls: handle checks, flag checks and the size-query protocol live here,
// the rest is the provider's (crypt_provider.h).
#include <algorithm>
#include <cstring>

#include "crypt_handles.h"
#include "crypt_internal.h"
#include "windows.h"

using namespace quill::posix;

namespace {

// Implements the exported CryptoAPI functions as a thin layer between handles and provider
// objects. CryptAcquireContextW picks a provider, has it open a context and wraps that in a
// handle; keys and hashes made from it get entries of their own that carry the same context. Later
// calls turn the handle back into its entry, check the arguments, forward to the context, key or
// hash, and report through Done. The shared_ptr from the lookup keeps the entry alive until the
// call returns. Variable-length results mostly leave through CopyOut, which applies the size-query
// protocol.
constexpr DWORD kMaxContainerName = 259;  // characters
// Inclusive: type 999 goes on to the provider lookup, while 0 and 1000 are refused with
// NTE_BAD_PROV_TYPE.
constexpr DWORD kMaxProvType = 999;

// Turns an error code into the BOOL convention, so a provider call can be returned directly as
// Done(call). Success leaves the last error as it was.
BOOL Done(DWORD error) {
    if (error == ERROR_SUCCESS)
        return TRUE;
    SetLastError(error);
    return FALSE;
}

// The two-call protocol: no buffer gives the size; a short buffer gives the size and
// ERROR_MORE_DATA; otherwise the bytes and their count.
BOOL CopyOut(const void* value, size_t size, BYTE* out, DWORD* outSize) {
    if (outSize == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    // The caller's capacity must be read before the needed size overwrites it. With a 20-byte
    // value and *outSize 8, the caller gets 20 back with ERROR_MORE_DATA and no bytes are written.
    DWORD available = *outSize;
    *outSize = static_cast<DWORD>(size);
    // Without a buffer the incoming *outSize is ignored, so it need not be 0 for a size query.
    if (out == nullptr)
        return TRUE;
    if (available < size)
        return Done(ERROR_MORE_DATA);
    // An empty vector may have a null data(), which memcpy does not accept even for zero bytes.
    if (size != 0)
        std::memcpy(out, value, size);
    return TRUE;
}
BOOL CopyOut(const Bytes& value, BYTE* out, DWORD* outSize) {
    return CopyOut(value.data(), value.size(), out, outSize);
}
// Gives the value as the bytes of a DWORD in host order, under the same size protocol.
BOOL CopyDword(DWORD value, BYTE* out, DWORD* outSize) {
    return CopyOut(&value, sizeof value, out, outSize);
}

// UTF-8 of wide text, for names; false when it is not valid text.
bool Utf8(const WCHAR* text, std::string* out) {
    out->clear();
    // Null and "" both give an empty name, which CryptAcquireContextW takes as "default provider"
    // for the provider argument.
    if (text == nullptr || *text == 0)
        return true;
    // The length -1 makes the count include the terminator. WC_ERR_INVALID_CHARS makes an unpaired
    // surrogate fail; with replacement characters instead, two different names could turn into the
    // same one.
    int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return false;
    out->resize(static_cast<size_t>(size));
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, &(*out)[0], size, nullptr,
                            nullptr) != size)
        return false;
    // Drops the terminator that the conversion wrote: "abc" gives size 4 and ends as a string of 3
    // bytes.
    out->resize(static_cast<size_t>(size - 1));
    return true;
}

// Wide text of a CP_ACP (UTF-8) argument of an ANSI entry point; nullptr stays nullptr.
bool Widen(LPCSTR text, std::wstring* out, bool* present) {
    *present = text != nullptr;
    out->clear();
    // Null and "" both leave an empty string; only *present tells them apart, which lets the
    // caller pass null on as null.
    if (text == nullptr || *text == '\0')
        return true;
    int count = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (count <= 0)
        return false;
    out->resize(static_cast<size_t>(count));
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, out->data(), count) != count)
        return false;
    // As in Utf8, the count includes the terminator, which is cut off here.
    out->resize(static_cast<size_t>(count - 1));
    return true;
}

// Counts WCHAR units up to the terminator, so a surrogate pair counts as two. The text must not be
// null.
size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

}  // namespace

extern "C" {

// The handle is zeroed before the other checks, so failures after that point leave 0 in *phProv.
// Type, flags and names are all checked before a provider is looked up, and a handle is made only
// once the provider has returned a context.
BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags) {
    if (phProv == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    if (dwProvType == 0 || dwProvType > kMaxProvType)
        return Done(NTE_BAD_PROV_TYPE);
    constexpr DWORD kKnownFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                                  CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    // One unknown bit is enough to refuse the call, even when the other flags are valid.
    if ((dwFlags & ~kKnownFlags) != 0)
        return Done(NTE_BAD_FLAGS);

    std::string providerName, containerName;
    // Text that cannot be converted gets the same error as a provider name that is not found.
    if (!Utf8(szProvider, &providerName))
        return Done(NTE_KEYSET_NOT_DEF);
    // The limit applies to the wide text, not to its UTF-8 form: 259 letters of two bytes each
    // pass, although they take 518 bytes. The null test comes first because WideLength reads the
    // text at once.
    if (szContainer != nullptr && WideLength(szContainer) > kMaxContainerName)
        return Done(NTE_BAD_KEYSET_PARAM);
    if (!Utf8(szContainer, &containerName))
        return Done(NTE_BAD_KEYSET_PARAM);

    CspProvider* provider = nullptr;
    // Without a name the type alone selects the provider. With a name the type must still agree,
    // and a mismatch has its own error, distinct from an unknown name.
    if (providerName.empty()) {
        provider = DefaultProvider(dwProvType);
        if (provider == nullptr)
            return Done(NTE_PROV_TYPE_NOT_DEF);
    } else {
        provider = FindProvider(providerName);
        if (provider == nullptr)
            return Done(NTE_KEYSET_NOT_DEF);
        if (provider->Type() != dwProvType)
            return Done(NTE_PROV_TYPE_NO_MATCH);
    }

    auto entry = std::make_shared<ProvEntry>();
    entry->provider = provider;
    // The entry is not in the handle table yet, so if this fails it simply goes away with the
    // shared_ptr.
    DWORD acquired = provider->Acquire(containerName, dwFlags, &entry->context);
    if (acquired != ERROR_SUCCESS)
        return Done(acquired);
    // CRYPT_DELETEKEYSET succeeds without a context.
    if (entry->context != nullptr)
        *phProv = AddHandle(std::move(entry));
    // After a successful CRYPT_DELETEKEYSET without a context the result is TRUE with *phProv
    // still 0, so a caller must not take a TRUE result as proof of a usable handle.
    return TRUE;
}

// Widens both names and leaves the remaining checks to the wide version. A failed conversion
// reports the error that the wide version uses for the same argument.
BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags) {
    std::wstring container, provider;
    bool hasContainer = false, hasProvider = false;
    if (!Widen(szContainer, &container, &hasContainer))
        return Done(NTE_BAD_KEYSET_PARAM);
    if (!Widen(szProvider, &provider, &hasProvider))
        return Done(NTE_KEYSET_NOT_DEF);
    // An absent name must arrive as null rather than as "", hence the two flags.
    return CryptAcquireContextW(phProv, hasContainer ? container.c_str() : nullptr,
                                hasProvider ? provider.c_str() : nullptr, dwProvType, dwFlags);
}

BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    if (hProv == 0)
        return Done(NTE_BAD_UID);
    if (!ReleaseProv(hProv))
        return Done(NTE_BAD_UID);
    // The flags are looked at only after the release. A call with nonzero flags therefore returns
    // FALSE with NTE_BAD_FLAGS although the reference is already given up, and must not be
    // repeated for that reference.
    return dwFlags == 0 ? TRUE : Done(NTE_BAD_FLAGS);
}

BOOL WINAPI CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags) {
    if (pdwReserved != nullptr || dwFlags != 0)
        return Done(ERROR_INVALID_PARAMETER);
    std::shared_ptr<ProvEntry> entry = FindProv(hProv);
    if (entry == nullptr)
        return Done(NTE_BAD_UID);
    // The count belongs to the entry, not to the context: the handle value stays the same, and
    // each added reference calls for one more CryptReleaseContext.
    ++entry->refs;
    return TRUE;
}

BOOL WINAPI CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags) {
    std::shared_ptr<ProvEntry> entry = FindProv(hProv);
    if (entry == nullptr)
        return Done(NTE_BAD_UID);
    if (pdwDataLen == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    CspProvider& provider = *entry->provider;
    // CryptAcquireContextW adds a handle only for an entry whose context is not null, and this
    // dereference depends on that.
    CspContext& context = *entry->context;
    switch (dwParam) {
        case PP_NAME:
            // Strings are returned as bytes with their terminator, and the reported size counts
            // it.
            return CopyOut(provider.Name(), std::strlen(provider.Name()) + 1, pbData, pdwDataLen);
        case PP_CONTAINER:
        // Both parameters give the same name; no separate unique name is kept.
        case PP_UNIQUE_CONTAINER: {
            std::string name = context.ContainerName();
            return CopyOut(name.c_str(), name.size() + 1, pbData, pdwDataLen);
        }
        case PP_PROVTYPE:
            return CopyDword(provider.Type(), pbData, pdwDataLen);
        case PP_IMPTYPE:
            return CopyDword(provider.ImplType(), pbData, pdwDataLen);
        case PP_VERSION:
            return CopyDword(provider.Version(), pbData, pdwDataLen);
        case PP_ENUMCONTAINERS: {
            // The names are listed once and kept in the entry, so the walk runs over a snapshot. A
            // container created meanwhile shows up only after a call with CRYPT_FIRST, which lists
            // again and starts over.
            if ((dwFlags & CRYPT_FIRST) != 0 || !entry->enumStarted) {
                DWORD listed = context.EnumContainers(&entry->enumNames);
                if (listed != ERROR_SUCCESS)
                    return Done(listed);
                entry->enumNext = 0;
                entry->enumStarted = true;
            }
            // A size query does not move the position. With CRYPT_FIRST it still restarts the
            // walk, so the next call with a buffer and no flag gets the first name.
            if (pbData == nullptr) {
                // The size query answers the longest name, so one buffer serves the whole walk.
                size_t longest = 0;
                // For the names "a" and "work" the answer is 5, the longer name plus its
                // terminator. With no names the answer is 1 rather than 0.
                for (const std::string& name : entry->enumNames)
                    longest = std::max(longest, name.size() + 1);
                *pdwDataLen = static_cast<DWORD>(std::max<size_t>(longest, 1));
                return TRUE;
            }
            // The position stays at the end, so further calls with a buffer give the same error
            // until CRYPT_FIRST is passed.
            if (entry->enumNext >= entry->enumNames.size())
                return Done(ERROR_NO_MORE_ITEMS);
            const std::string& name = entry->enumNames[entry->enumNext];
            // A short buffer returns before the position moves on, so a retry with a larger buffer
            // gets the same name instead of skipping it.
            if (!CopyOut(name.c_str(), name.size() + 1, pbData, pdwDataLen))
                return FALSE;
            ++entry->enumNext;
            return TRUE;
        }
        default:
            // Parameters not handled above belong to the context, which gets the raw buffer and
            // size pointer and has to follow the size protocol itself.
            return Done(context.GetExtraParam(dwParam, pbData, pdwDataLen, dwFlags));
    }
}

BOOL WINAPI CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    std::shared_ptr<ProvEntry> entry = FindProv(hProv);
    if (entry == nullptr)
        return Done(NTE_BAD_UID);
    // pbData is passed on unchecked, null included, because what it must hold depends on dwParam.
    return Done(entry->context->SetParam(dwParam, pbData, dwFlags));
}

// Makes a key in the provider's context and gives it a handle of its own. *phKey is written only
// on success, so after a failure it still holds what the caller had there.
BOOL WINAPI CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    std::shared_ptr<ProvEntry> entry = FindProv(hProv);
    if (entry == nullptr)
        return Done(NTE_BAD_UID);
    if (phKey == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    auto key = std::make_shared<KeyEntry>();
    key->context = entry->context;
    DWORD made = entry->context->GenKey(Algid, dwFlags, &key->key);
    if (made != ERROR_SUCCESS)
        return Done(made);
    *phKey = AddHandle(std::move(key));
    return TRUE;
}

BOOL WINAPI CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    std::shared_ptr<ProvEntry> entry = FindProv(hProv);
    if (entry == nullptr)
        return Done(NTE_BAD_UID);
    if (phUserKey == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    // A new entry and handle are made on each call, even for the same key pair, so each one needs
    // its own CryptDestroyKey.
    auto key = std::make_shared<KeyEntry>();
    key->context = entry->context;
    DWORD found = entry->context->GetUserKey(dwKeySpec, &key->key);
    if (found != ERROR_SUCCESS)
        return Done(found);
    *phUserKey = AddHandle(std::move(key));
    return TRUE;
}

BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey) {
    // Only the table's hold on the entry ends here. A call already running with this key has its
    // own shared_ptr and can finish.
    return RemoveKey(hKey) ? TRUE : Done(NTE_BAD_KEY);
}

BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                           BYTE* pbData, DWORD* pdwDataLen) {
    std::shared_ptr<KeyEntry> entry = FindKey(hKey);
    if (entry == nullptr)
        return Done(NTE_BAD_KEY);
    if (pdwDataLen == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    // Blobs protected by a session key are not offered.
    if (hExpKey != 0)
        return Done(FindKey(hExpKey) == nullptr ? NTE_BAD_KEY : NTE_BAD_KEY_STATE);
    Bytes blob;
    // The blob is built in full even for a size query, so the size reported is that of a real
    // export, and CopyOut then decides whether bytes are handed over.
    DWORD exported = entry->key->Export(dwBlobType, dwFlags, &blob);
    if (exported != ERROR_SUCCESS)
        return Done(exported);
    return CopyOut(blob, pbData, pdwDataLen);
}

BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                           DWORD dwFlags, HCRYPTKEY* phKey) {
    std::shared_ptr<ProvEntry> entry = FindProv(hProv);
    if (entry == nullptr)
        return Done(NTE_BAD_UID);
    // An empty blob is refused here, so the context receives at least one byte and a place for the
    // key.
    if (pbData == nullptr || dwDataLen == 0 || phKey == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    // As in CryptExportKey, a protecting key is refused whether its handle is valid or not; only
    // the error differs.
    if (hPubKey != 0)
        return Done(FindKey(hPubKey) == nullptr ? NTE_BAD_KEY : NTE_BAD_KEY_STATE);
    auto key = std::make_shared<KeyEntry>();
    key->context = entry->context;
    DWORD imported = entry->context->ImportKey(pbData, dwDataLen, dwFlags, &key->key);
    if (imported != ERROR_SUCCESS)
        return Done(imported);
    *phKey = AddHandle(std::move(key));
    return TRUE;
}

BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                             DWORD dwFlags) {
    std::shared_ptr<KeyEntry> entry = FindKey(hKey);
    if (entry == nullptr)
        return Done(NTE_BAD_KEY);
    if (pdwDataLen == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    // No flags are defined for this call, so a nonzero value fails before the key is asked.
    if (dwFlags != 0)
        return Done(NTE_BAD_FLAGS);
    Bytes value;
    DWORD got = entry->key->GetParam(dwParam, &value);
    if (got != ERROR_SUCCESS)
        return Done(got);
    return CopyOut(value, pbData, pdwDataLen);
}

BOOL WINAPI CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    std::shared_ptr<KeyEntry> entry = FindKey(hKey);
    if (entry == nullptr)
        return Done(NTE_BAD_KEY);
    // Unlike CryptSetProvParam, null data is refused for every parameter, so the key's SetParam
    // can count on a pointer.
    if (pbData == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    return Done(entry->key->SetParam(dwParam, pbData, dwFlags));
}

// Exports the public half of the container's key pair for dwKeySpec as a CERT_PUBLIC_KEY_INFO. The
// object id, flags and auxiliary data have no effect on the result.
BOOL WINAPI CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                       DWORD dwKeySpec, DWORD dwCertEncodingType,
                                       LPSTR pszPublicKeyObjId, DWORD dwFlags, void* pvAuxInfo,
                                       PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
    (void)pszPublicKeyObjId;
    (void)dwFlags;
    (void)pvAuxInfo;
    std::shared_ptr<ProvEntry> entry = FindProv(hCryptProvOrNCryptKey);
    if (entry == nullptr)
        return Done(NTE_BAD_UID);
    if (pcbInfo == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING)
        return Done(ERROR_FILE_NOT_FOUND);
    // The key is needed only during this call, so it gets no entry and no handle that the caller
    // would have to destroy.
    std::shared_ptr<CspKey> key;
    DWORD found = entry->context->GetUserKey(dwKeySpec, &key);
    if (found != ERROR_SUCCESS)
        return Done(found);
    Bytes block;
    // This helper returns a bool and no code, so the failure is passed on without Done and the
    // last error is whatever the helper left.
    if (!PublicKeyInfoBlock(key->PublicKey(), &block))
        return FALSE;
    // The same protocol as CopyOut, written out because the structure contains pointers. A plain
    // copy would leave them aimed at the local block, which is gone after the return.
    DWORD available = *pcbInfo;
    *pcbInfo = static_cast<DWORD>(block.size());
    if (pInfo == nullptr)
        return TRUE;
    // The size covers the structure and the data it points to. A buffer of
    // sizeof(CERT_PUBLIC_KEY_INFO) is therefore too small once the block holds any such data.
    if (available < block.size())
        return Done(ERROR_MORE_DATA);
    PublicKeyInfoRelocate(block, reinterpret_cast<BYTE*>(pInfo));
    return TRUE;
}

BOOL WINAPI CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                     DWORD dwKeySpec, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
    return CryptExportPublicKeyInfoEx(hCryptProvOrNCryptKey, dwKeySpec, dwCertEncodingType, nullptr,
                                      0, nullptr, pInfo, pcbInfo);
}

// Turns the public key of a certificate structure into a key handle, for example for
// CryptVerifySignatureW. The encoding type must be X.509, and only then is the structure read.
BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey) {
    std::shared_ptr<ProvEntry> entry = FindProv(hCryptProv);
    if (entry == nullptr)
        return Done(NTE_BAD_UID);
    if (pInfo == nullptr || phKey == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING)
        return Done(ERROR_FILE_NOT_FOUND);
    auto key = std::make_shared<KeyEntry>();
    key->context = entry->context;
    DWORD imported = entry->context->ImportPublicKeyInfo(*pInfo, &key->key);
    if (imported != ERROR_SUCCESS)
        return Done(imported);
    *phKey = AddHandle(std::move(key));
    return TRUE;
}

BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                            HCRYPTHASH* phHash) {
    std::shared_ptr<ProvEntry> entry = FindProv(hProv);
    if (entry == nullptr)
        return Done(NTE_BAD_UID);
    if (phHash == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    // Keyed hashes (MAC, HMAC) are not offered; plain hashes take no key.
    if (hKey != 0)
        return Done(FindKey(hKey) == nullptr ? NTE_BAD_KEY : NTE_BAD_ALGID);
    auto hash = std::make_shared<HashEntry>();
    // The hash carries its context because signing and verifying get a hash handle but no provider
    // handle, and take the context from here.
    hash->context = entry->context;
    DWORD made = entry->context->CreateHash(Algid, dwFlags, &hash->hash);
    if (made != ERROR_SUCCESS)
        return Done(made);
    *phHash = AddHandle(std::move(hash));
    return TRUE;
}

BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    std::shared_ptr<HashEntry> entry = FindHash(hHash);
    if (entry == nullptr)
        return Done(NTE_BAD_HASH);
    // Null data with length 0 is let through, so hashing an empty buffer is not an argument error.
    if (pbData == nullptr && dwDataLen != 0)
        return Done(ERROR_INVALID_PARAMETER);
    return Done(entry->hash->HashData(pbData, dwDataLen, dwFlags));
}

BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags) {
    std::shared_ptr<HashEntry> entry = FindHash(hHash);
    if (entry == nullptr)
        return Done(NTE_BAD_HASH);
    if (pdwDataLen == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0)
        return Done(NTE_BAD_FLAGS);
    // As on Windows, even the size query of HP_HASHVAL finishes the hash.
    Bytes value;
    // The value is fetched anew on each call, so the usual pair of size query and read asks the
    // hash twice and needs the same answer both times.
    DWORD got = entry->hash->GetParam(dwParam, &value);
    if (got != ERROR_SUCCESS)
        return Done(got);
    return CopyOut(value, pbData, pdwDataLen);
}

BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash) {
    return RemoveHash(hHash) ? TRUE : Done(NTE_BAD_HASH);
}

// Signs in two passes: SignHash first runs with its fifth argument true, just to learn the size,
// then with false for the signature itself. Size queries and short buffers are answered between
// the two, so the second pass runs only when the buffer is large enough for the announced size.
BOOL WINAPI CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen) {
    (void)szDescription;  // no longer used by CryptoAPI
    std::shared_ptr<HashEntry> entry = FindHash(hHash);
    if (entry == nullptr)
        return Done(NTE_BAD_HASH);
    if (pdwSigLen == nullptr)
        return Done(ERROR_INVALID_PARAMETER);
    Bytes signature;
    // Kept apart because *pdwSigLen is overwritten with the needed size before the capacity is
    // compared.
    DWORD available = *pdwSigLen;
    bool sizeOnly = pbSignature == nullptr;
    DWORD signedOk = entry->context->SignHash(*entry->hash, dwKeySpec, dwFlags, true, &signature);
    if (signedOk != ERROR_SUCCESS)
        return Done(signedOk);
    *pdwSigLen = static_cast<DWORD>(signature.size());
    if (sizeOnly)
        return TRUE;
    if (available < signature.size())
        return Done(ERROR_MORE_DATA);
    signedOk = entry->context->SignHash(*entry->hash, dwKeySpec, dwFlags, false, &signature);
    if (signedOk != ERROR_SUCCESS)
        return Done(signedOk);
    // The actual signature is checked against the capacity again, as its length may differ from
    // the one announced. If 72 bytes were announced and 70 come out, available becomes 70 and is
    // passed to *pdwSigLen. If the copy fails, *pdwSigLen keeps the announced size.
    return CopyOut(signature, pbSignature, &available) ? (*pdwSigLen = available, TRUE) : FALSE;
}

BOOL WINAPI CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen) {
    (void)szDescription;
    // The description is ignored by the wide version too, so null is passed and no conversion can
    // fail.
    return CryptSignHashW(hHash, dwKeySpec, nullptr, dwFlags, pbSignature, pdwSigLen);
}

BOOL WINAPI CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                  HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
    (void)szDescription;
    std::shared_ptr<HashEntry> entry = FindHash(hHash);
    if (entry == nullptr)
        return Done(NTE_BAD_HASH);
    std::shared_ptr<KeyEntry> key = FindKey(hPubKey);
    if (key == nullptr)
        return Done(NTE_BAD_KEY);
    // A missing or empty signature is an argument error here and does not reach the provider's
    // check.
    if (pbSignature == nullptr || dwSigLen == 0)
        return Done(ERROR_INVALID_PARAMETER);
    // The context comes from the hash, the key from its own handle. A signature that does not
    // match and a failure of the check itself both give FALSE, so only the last error tells them
    // apart.
    return Done(
        entry->context->VerifySignature(*entry->hash, *key->key, pbSignature, dwSigLen, dwFlags));
}

BOOL WINAPI CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                  HCRYPTKEY hPubKey, LPCSTR szDescription, DWORD dwFlags) {
    (void)szDescription;
    // No text needs converting, since the description is dropped; the other arguments go through
    // unchanged.
    return CryptVerifySignatureW(hHash, pbSignature, dwSigLen, hPubKey, nullptr, dwFlags);
}

}  // extern "C"

// A vendor CSP for tests of the Windows build: registered as Windows registers CSPs (its
// DllRegisterServer writes its key under Cryptography\Defaults\Provider), it answers the vendor
// parameters 201 to 205 from a text file named by the environment variable QUILL_TEST_CSP_FILE,
// read afresh at every acquire:
//
//   provider NAME                 the keys below belong to the provider of that name
//   count N                       what 201 answers (default: the number of keys)
//   key SERIAL CERTS [CERT ...]   a key: its serial number, the count 203 answers, and the
//                                 certificate serial numbers 205 finds it by
//
// 204 appends "pin PROVIDER N" to the file named by QUILL_TEST_CSP_LOG. Everything else fails
// with NTE_NOT_SUPPORTED. QuillTestCspOpenContexts tells how many contexts are held,
// QuillTestCspAcquired how many were ever acquired.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The documented CSP interface's table of callbacks (Version 3 carries the provider's name).
struct ProvVTable {
    // CPAcquireContext tests this before it reads pszProvName, because a table of a lower version
    // may end before that field.
    DWORD Version;
    FARPROC FuncVerifyImage;
    FARPROC FuncReturnhWnd;
    DWORD dwProvType;
    BYTE* pbContextInfo;
    DWORD cbContextInfo;
    LPSTR pszProvName;
};

// Both names are registered with the same DLL, so the name passed at acquire is what tells the two
// providers apart.
const wchar_t kProviderNames[][40] = {L"Quill Test CSP A", L"Quill Test CSP B"};
const wchar_t kProviderKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";

// A key has no number of its own: its place in Context::keys, counted from 1, is the number
// callers use.
struct Key {
    std::string serial;
    // Taken from the file as it stands and not tied to certSerials.size(), so a key can claim
    // 65537 certificates and list one.
    DWORD certs = 0;
    std::vector<std::string> certSerials;
};

// What one acquired handle sees: the file as it was at acquire. A later change to the file shows
// only in contexts acquired after it. The HCRYPTPROV given to the caller is the address of this
// object.
struct Context {
    std::string provider;
    // Wider than a DWORD, so that a count such as 0x80000000 stays positive and cannot be taken
    // for the -1 mark.
    long long count = -1;  // -1: the number of keys
    std::vector<Key> keys;
};

// Both counters belong to the process and cover both providers. A release lowers g_open, while
// g_acquired only grows.
LONG g_open = 0;
LONG g_acquired = 0;
// Kept by DllMain for DllRegisterServer, which needs the path of this DLL and not that of the
// program that loaded it.
HINSTANCE g_module = nullptr;

// On success the call returns the length without the terminator; for a short buffer it returns the
// size needed, which is at least sizeof value. The test on n therefore gives an empty string for a
// variable that is unset, empty or too long.
std::string Env(const char* name) {
    char value[1024] = {};
    DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? value : "";
}

// Case is ignored because a caller may pass a name such as "quill test csp b" for the file's
// "Quill Test CSP B".
bool SameName(const std::string& a, const std::string& b) {
    return lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

// Needs c->provider to be set, since it picks out that provider's lines. If the file cannot be
// opened the loop never runs, and the context is left with no keys and no count.
void Load(Context* c) {
    std::ifstream in(Env("QUILL_TEST_CSP_FILE"));
    std::string line;
    // Each provider line sets this anew, so lines before the first one are skipped, and several
    // blocks of one provider add up.
    bool mine = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "provider") {
            std::string name;
            // Provider names contain spaces, so the rest of the line is the name; std::ws drops
            // the blanks before it.
            std::getline(words >> std::ws, name);
            // Without this the '\r' of a file with CRLF line ends would stay in the name and spoil
            // the comparison.
            while (!name.empty() && (name.back() == '\r' || name.back() == ' '))
                name.pop_back();
            mine = SameName(name, c->provider);
        } else if (mine && word == "count") {
            std::string n;
            words >> n;
            // Base 0 lets the file write the count in decimal or in hex: 0x80000000 becomes
            // 2147483648.
            c->count = static_cast<long long>(std::strtoull(n.c_str(), nullptr, 0));
        } else if (mine && word == "key") {
            Key key;
            // "key SN-A1 2 00c0ffee01 11a2" gives the serial SN-A1, the count 2 and two
            // certificates. If the count does not parse, the stream has failed, so the loop below
            // reads nothing and the key is added without certificates.
            words >> key.serial >> key.certs;
            std::string cert;
            while (words >> cert)
                key.certSerials.push_back(cert);
            c->keys.push_back(key);
        }
    }
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The usual CryptoAPI size protocol: *outSize holds the room on entry and the size needed on
// return, even when the copy fails. A null buffer only asks for the size.
BOOL CopyOut(const void* value, DWORD size, BYTE* out, DWORD* outSize) {
    // Saved first, because the next line overwrites the caller's figure.
    DWORD available = *outSize;
    *outSize = size;
    if (out == nullptr)
        return TRUE;
    if (available < size)
        return Fail(ERROR_MORE_DATA);
    std::memcpy(out, value, size);
    return TRUE;
}

Context* Of(HCRYPTPROV prov) {
    return reinterpret_cast<Context*>(prov);
}

// Numbers start at 1: with two keys, 1 and 2 give keys[0] and keys[1], while 0 and 3 give null.
// The pointer is good until the context is released.
const Key* KeyOf(Context* c, DWORD n) {
    return n >= 1 && n <= c->keys.size() ? &c->keys[n - 1] : nullptr;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        g_module = instance;
    return TRUE;
}

// The container name is ignored, and only CRYPT_VERIFYCONTEXT acquires are accepted, as there are
// no key containers here. The caller owns the new context through *phProv until CPReleaseContext
// deletes it.
BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPSTR, DWORD dwFlags, ProvVTable* pVTable) {
    if ((dwFlags & CRYPT_VERIFYCONTEXT) == 0)
        return Fail(NTE_BAD_FLAGS);
    auto* c = new Context;
    if (pVTable != nullptr && pVTable->Version >= 3 && pVTable->pszProvName != nullptr)
        c->provider = pVTable->pszProvName;
    // Must come after the provider name is set. The counters follow, so a refused acquire changes
    // neither of them.
    Load(c);
    InterlockedIncrement(&g_open);
    InterlockedIncrement(&g_acquired);
    *phProv = reinterpret_cast<HCRYPTPROV>(c);
    return TRUE;
}

BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD) {
    delete Of(hProv);
    InterlockedDecrement(&g_open);
    return TRUE;
}

// For 202 and 203 the key number arrives in dwFlags, not in the buffer; 205 reads its question
// from pbData.
BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                           DWORD dwFlags) {
    Context* c = Of(hProv);
    switch (dwParam) {
        case 201: {
            // A count from the file replaces the real number without adding or hiding keys: with
            // "count 0x80000000" and one key, 202 still answers for key 1 alone.
            DWORD count =
                c->count >= 0 ? static_cast<DWORD>(c->count) : static_cast<DWORD>(c->keys.size());
            return CopyOut(&count, sizeof count, pbData, pdwDataLen);
        }
        case 202: {
            const Key* key = KeyOf(c, dwFlags);
            if (key == nullptr)
                return Fail(static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
            // The size includes the terminator, so "SN-A1" needs 6 bytes.
            return CopyOut(key->serial.c_str(), static_cast<DWORD>(key->serial.size() + 1), pbData,
                           pdwDataLen);
        }
        case 203: {
            const Key* key = KeyOf(c, dwFlags);
            if (key == nullptr)
                return Fail(static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
            return CopyOut(&key->certs, sizeof key->certs, pbData, pdwDataLen);
        }
        case 205: {
            // The buffer carries the certificate number in and the key's serial number out, so a
            // null pointer cannot serve as a size query here.
            if (pbData == nullptr || *pdwDataLen == 0)
                return Fail(ERROR_INVALID_PARAMETER);
            // The length bounds the read when the input has no terminator. The same *pdwDataLen is
            // then the room for the answer, so it has to be the size of the buffer.
            std::string wanted(reinterpret_cast<const char*>(pbData),
                               strnlen(reinterpret_cast<const char*>(pbData), *pdwDataLen));
            // The comparison is exact, case included, and the first key in file order wins if two
            // list the same certificate.
            for (const Key& key : c->keys)
                for (const std::string& cert : key.certSerials)
                    if (cert == wanted)
                        return CopyOut(key.serial.c_str(),
                                       static_cast<DWORD>(key.serial.size() + 1), pbData,
                                       pdwDataLen);
            return Fail(static_cast<DWORD>(NTE_NOT_FOUND));
        }
        // Answers with the name as it was passed at acquire, so its case may differ from the
        // registered one.
        case PP_NAME:
            return CopyOut(c->provider.c_str(), static_cast<DWORD>(c->provider.size() + 1), pbData,
                           pdwDataLen);
        default:
            return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
}

// The key number is in dwFlags again; the data pointer is not looked at.
BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE*, DWORD dwFlags) {
    Context* c = Of(hProv);
    if (dwParam != 204)
        return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    if (KeyOf(c, dwFlags) == nullptr)
        return Fail(static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
    // The temporary stream is closed at the end of the statement, so the line can be read from the
    // file as soon as the call returns.
    std::ofstream(Env("QUILL_TEST_CSP_LOG"), std::ios::app)
        << "pin " << c->provider << " " << dwFlags << "\n";
    return TRUE;
}

LONG WINAPI QuillTestCspOpenContexts() {
    return g_open;
}

LONG WINAPI QuillTestCspAcquired() {
    return g_acquired;
}

// Registration, as CSPs register: the image path and the provider type under the provider's key.
HRESULT WINAPI DllRegisterServer() {
    wchar_t path[MAX_PATH] = {};
    // A path that does not fit gives a length of MAX_PATH, hence the >= below.
    DWORD length = GetModuleFileNameW(g_module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return E_FAIL;
    for (const wchar_t* name : kProviderNames) {
        std::wstring keyName = std::wstring(kProviderKey) + name;
        HKEY key = nullptr;
        // Opens the key if it is already there, so registering twice just writes the same values
        // again.
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr) != ERROR_SUCCESS)
            return E_FAIL;
        DWORD type = PROV_RSA_FULL, sigInFile = 0;
        // REG_SZ sizes are in bytes and include the terminator, hence (length + 1) *
        // sizeof(wchar_t).
        bool ok =
            RegSetValueExW(key, L"Image Path", 0, REG_SZ, reinterpret_cast<BYTE*>(path),
                           (length + 1) * sizeof(wchar_t)) == ERROR_SUCCESS &&
            RegSetValueExW(key, L"Type", 0, REG_DWORD, reinterpret_cast<BYTE*>(&type),
                           sizeof type) == ERROR_SUCCESS &&
            RegSetValueExW(key, L"SigInFile", 0, REG_DWORD, reinterpret_cast<BYTE*>(&sigInFile),
                           sizeof sigInFile) == ERROR_SUCCESS;
        // Closed before ok is tested, so the failure path does not leak the handle.
        RegCloseKey(key);
        if (!ok)
            return E_FAIL;
    }
    return S_OK;
}

HRESULT WINAPI DllUnregisterServer() {
    // Results are ignored: a key that is already gone is no error.
    for (const wchar_t* name : kProviderNames)
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kProviderKey) + name).c_str());
    return S_OK;
}

// The rest of the interface: nothing a vendor's key query needs.
#define QUILL_UNSUPPORTED(name, ...)                        \
    BOOL WINAPI name(__VA_ARGS__) {                         \
        return Fail(static_cast<DWORD>(NTE_NOT_SUPPORTED)); \
    }
// CryptoAPI looks up a CSP's functions by name, so these have to exist although they do nothing
// but fail. The parameters stay unnamed because none is read.
QUILL_UNSUPPORTED(CPCreateHash, HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*)
QUILL_UNSUPPORTED(CPDecrypt, HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*)
QUILL_UNSUPPORTED(CPDeriveKey, HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*)
QUILL_UNSUPPORTED(CPDestroyHash, HCRYPTPROV, HCRYPTHASH)
QUILL_UNSUPPORTED(CPDestroyKey, HCRYPTPROV, HCRYPTKEY)
QUILL_UNSUPPORTED(CPEncrypt, HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD)
QUILL_UNSUPPORTED(CPExportKey, HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*)
QUILL_UNSUPPORTED(CPGenKey, HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*)
QUILL_UNSUPPORTED(CPGenRandom, HCRYPTPROV, DWORD, BYTE*)
QUILL_UNSUPPORTED(CPGetHashParam, HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD)
QUILL_UNSUPPORTED(CPGetKeyParam, HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD)
QUILL_UNSUPPORTED(CPGetUserKey, HCRYPTPROV, DWORD, HCRYPTKEY*)
QUILL_UNSUPPORTED(CPHashData, HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD)
QUILL_UNSUPPORTED(CPHashSessionKey, HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD)
QUILL_UNSUPPORTED(CPImportKey, HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*)
QUILL_UNSUPPORTED(CPSetHashParam, HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD)
QUILL_UNSUPPORTED(CPSetKeyParam, HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD)
QUILL_UNSUPPORTED(CPSignHash, HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*)
QUILL_UNSUPPORTED(CPVerifySignature, HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR,
                  DWORD)

}  // extern "C"

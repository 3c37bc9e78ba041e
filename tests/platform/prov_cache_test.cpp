// Containers acquired again after their stored key pair changed: a fresh context signs with the
// pair as it is stored now, whoever changed it (another context of this process, or another
// process), and a deleted container stays gone. The POSIX layer keeps decoded key pairs between
// acquires; these cases hold it to what an uncached provider does, and run against Wine too.
#include <thread>

#include "prov_support.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace prov;

namespace {

const std::string kData = "the data every case signs";

struct Algorithm {
    const char* what;
    const WCHAR* provider;
    ALG_ID keyAlg;  // CryptGenKey's ALG_ID for the signature slot
    DWORD genFlags;
    ALG_ID hashAlg;
};
const Algorithm kRsa = {"RSA", kEnhanced, AT_SIGNATURE, 0x02000000, CALG_SHA1};
const Algorithm kSm2 = {"SM2", kSm2Provider, kSm2Signature, 0, kSm3};

std::wstring Name(const char* name) {
    return ContainerName("cache", name);
}

// The signature slot's public key as a PUBLICKEYBLOB, through a context on the container.
Bytes PublicKeyOf(HCRYPTPROV prov) {
    Key key;
    if (!CryptGetUserKey(prov, AT_SIGNATURE, key.out()))
        return {};
    return ExportBlob(key.get(), PUBLICKEYBLOB);
}

// Gives the container a new signature pair through a context of its own; its public key blob.
Bytes GenerateAgain(const Algorithm& a, const std::wstring& name) {
    Prov prov;
    Key key;
    if (!CryptAcquireContextW(prov.out(), name.c_str(), a.provider, PROV_RSA_FULL, 0) ||
        !CryptGenKey(prov.get(), a.keyAlg, a.genFlags, key.out()))
        return {};
    return ExportBlob(key.get(), PUBLICKEYBLOB);
}

// Imports a pair made elsewhere into the container's signature slot.
Bytes ImportAnother(const Algorithm& a, const std::wstring& name) {
    Prov scratch, prov;
    Key made, imported;
    if (!CryptAcquireContextW(scratch.out(), nullptr, a.provider, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT) ||
        !CryptGenKey(scratch.get(), a.keyAlg, a.genFlags | CRYPT_EXPORTABLE, made.out()))
        return {};
    Bytes pair = ExportBlob(made.get(), PRIVATEKEYBLOB);
    if (pair.empty() ||
        !CryptAcquireContextW(prov.out(), name.c_str(), a.provider, PROV_RSA_FULL, 0) ||
        !CryptImportKey(prov.get(), pair.data(), static_cast<DWORD>(pair.size()), 0, 0,
                        imported.out()))
        return {};
    return ExportBlob(made.get(), PUBLICKEYBLOB);
}

// Deletes the container and makes one of the same name with a new pair.
Bytes Recreate(const Algorithm& a, const std::wstring& name) {
    HCRYPTPROV gone = 0;
    if (!CryptAcquireContextW(&gone, name.c_str(), a.provider, PROV_RSA_FULL, CRYPT_DELETEKEYSET))
        return {};
    Prov prov;
    Key key;
    if (!CryptAcquireContextW(prov.out(), name.c_str(), a.provider, PROV_RSA_FULL,
                              CRYPT_NEWKEYSET) ||
        !CryptGenKey(prov.get(), a.keyAlg, a.genFlags, key.out()))
        return {};
    return ExportBlob(key.get(), PUBLICKEYBLOB);
}

#ifndef _WIN32
// Runs a replacement in a forked child, which hands back the new public key blob through a pipe.
Bytes InChild(Bytes (*replace)(const Algorithm&, const std::wstring&), const Algorithm& a,
              const std::wstring& name) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Bytes blob = replace(a, name);
        bool sent = !blob.empty() &&
                    write(fds[1], blob.data(), blob.size()) == static_cast<ssize_t>(blob.size());
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    Bytes blob(4096);
    size_t got = 0;
    ssize_t n;
    while (child > 0 && (n = read(fds[0], blob.data() + got, blob.size() - got)) > 0)
        got += static_cast<size_t>(n);
    close(fds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return {};
    blob.resize(got);
    return blob;
}
Bytes GenerateAgainInChild(const Algorithm& a, const std::wstring& name) {
    return InChild(GenerateAgain, a, name);
}
Bytes RecreateInChild(const Algorithm& a, const std::wstring& name) {
    return InChild(Recreate, a, name);
}
#endif

// Signs kData through a context acquired on the container for this one signature.
Bytes SignFresh(const Algorithm& a, const std::wstring& name) {
    Prov prov;
    if (!CryptAcquireContextW(prov.out(), name.c_str(), a.provider, PROV_RSA_FULL, 0))
        return {};
    return Sign(prov.get(), a.hashAlg, AT_SIGNATURE, kData);
}

// Whether the signature over kData verifies with the public key blob: 0, or the error.
DWORD VerifyWith(const Algorithm& a, const Bytes& publicBlob, const Bytes& signature) {
    Prov prov;
    Key key;
    if (!CryptAcquireContextW(prov.out(), nullptr, a.provider, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT) ||
        !CryptImportKey(prov.get(), publicBlob.data(), static_cast<DWORD>(publicBlob.size()), 0, 0,
                        key.out()))
        return GetLastError();
    return Verify(prov.get(), a.hashAlg, key.get(), kData, signature);
}

// A container with a signature pair that has been acquired and used (so a cache holds it);
// the pair's public key blob.
Bytes UsedContainer(const Algorithm& a, const std::wstring& name) {
    Prov prov;
    Key key;
    if (!FreshContainer(&prov, name, a.provider) ||
        !CryptGenKey(prov.get(), a.keyAlg, a.genFlags, key.out()))
        return {};
    prov.reset();
    Bytes before = SignFresh(a, name);
    Bytes blob;
    Prov again;
    if (CryptAcquireContextW(again.out(), name.c_str(), a.provider, PROV_RSA_FULL, 0))
        blob = PublicKeyOf(again.get());
    if (before.empty() || VerifyWith(a, blob, before) != 0)
        return {};
    return blob;
}

void SignsWithTheReplacedPair(const Algorithm& a) {
    struct Case {
        const char* what;
        Bytes (*replace)(const Algorithm&, const std::wstring&);
    } cases[] = {
        {"generated again through another context", GenerateAgain},
        {"imported over through another context", ImportAnother},
        {"deleted and made again", Recreate},
#ifndef _WIN32
        {"generated again by another process", GenerateAgainInChild},
        {"deleted and made again by another process", RecreateInChild},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(a.what) + ", " + c.what);
        const std::wstring name = Name("replaced");
        Bytes old = UsedContainer(a, name);
        ASSERT_FALSE(old.empty());
        Bytes fresh = c.replace(a, name);
        ASSERT_FALSE(fresh.empty());
        ASSERT_NE(fresh, old);

        Bytes signature = SignFresh(a, name);
        ASSERT_FALSE(signature.empty());
        EXPECT_EQ(VerifyWith(a, fresh, signature), 0u);
        const DWORD withOld = VerifyWith(a, old, signature);
        EXPECT_TRUE(RefusedByOtherKey(withOld)) << std::hex << withOld;
        Prov prov;
        ASSERT_TRUE(CryptAcquireContextW(prov.out(), name.c_str(), a.provider, PROV_RSA_FULL, 0));
        EXPECT_EQ(PublicKeyOf(prov.get()), fresh);
        prov.reset();
        DeleteContainer(name, a.provider);
    }
}

TEST(ProvCache, RsaContainerSignsWithItsReplacedPair) {
    SignsWithTheReplacedPair(kRsa);
}

TEST(ProvCache, Sm2ContainerSignsWithItsReplacedPair) {
    SKIP_ON_WINE(kSm2Skip);
    SignsWithTheReplacedPair(kSm2);
}

void DeletedStaysGone(const Algorithm& a) {
    struct Case {
        const char* what;
        bool inChild;
        bool makeEmptyAgain;  // a container of the same name, without keys, made after it
    } cases[] = {
        {"deleted here", false, false},
        {"deleted here, made again empty", false, true},
#ifndef _WIN32
        {"deleted by another process", true, false},
        {"deleted by another process, made again empty", true, true},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(a.what) + ", " + c.what);
        const std::wstring name = Name("deleted");
        ASSERT_FALSE(UsedContainer(a, name).empty());
        auto remove = [&] {
            HCRYPTPROV h = 0;
            bool ok = CryptAcquireContextW(&h, name.c_str(), a.provider, PROV_RSA_FULL,
                                           CRYPT_DELETEKEYSET) != FALSE;
            if (ok && c.makeEmptyAgain) {
                ok = CryptAcquireContextW(&h, name.c_str(), a.provider, PROV_RSA_FULL,
                                          CRYPT_NEWKEYSET) != FALSE;
                if (ok)
                    CryptReleaseContext(h, 0);
            }
            return ok;
        };
#ifndef _WIN32
        if (c.inChild) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0)
                _exit(remove() ? 0 : 1);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else
#endif
        {
            ASSERT_TRUE(remove());
        }

        Prov prov;
        BOOL acquired =
            CryptAcquireContextW(prov.out(), name.c_str(), a.provider, PROV_RSA_FULL, 0);
        if (!c.makeEmptyAgain) {
            EXPECT_EQ(FailureOf(acquired), static_cast<DWORD>(NTE_BAD_KEYSET));
            continue;
        }
        ASSERT_TRUE(acquired);
        Key key;
        EXPECT_EQ(FailureOf(CryptGetUserKey(prov.get(), AT_SIGNATURE, key.out())),
                  static_cast<DWORD>(NTE_NO_KEY));
        prov.reset();
        DeleteContainer(name, a.provider);
    }
}

TEST(ProvCache, DeletedRsaContainerStaysGone) {
    DeletedStaysGone(kRsa);
}

TEST(ProvCache, DeletedSm2ContainerStaysGone) {
    SKIP_ON_WINE(kSm2Skip);
    DeletedStaysGone(kSm2);
}

// More containers in use than any cache should hold: each still signs with its own pair, through
// a context held from the start and through fresh ones.
TEST(ProvCache, ManyContainersEachSignWithTheirOwnPair) {
    constexpr int kCount = 40;
    std::vector<std::wstring> names;
    std::vector<Bytes> blobs;
    for (int i = 0; i < kCount; ++i) {
        names.push_back(Name(("many-" + std::to_string(i)).c_str()));
        blobs.push_back(UsedContainer(kRsa, names.back()));
        ASSERT_FALSE(blobs.back().empty()) << i;
    }
    Prov held;
    ASSERT_TRUE(CryptAcquireContextW(held.out(), names[0].c_str(), kEnhanced, PROV_RSA_FULL, 0));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kCount; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(VerifyWith(kRsa, blobs[i], SignFresh(kRsa, names[i])), 0u);
        }
    }
    EXPECT_EQ(VerifyWith(kRsa, blobs[0], Sign(held.get(), CALG_SHA1, AT_SIGNATURE, kData)), 0u);
    held.reset();
    for (const std::wstring& name : names)
        DeleteContainer(name);
}

// Threads acquiring one container and signing at once all get good signatures.
void ThreadsShareAContainer(const Algorithm& a) {
    const std::wstring name = Name(&a == &kRsa ? "threads-rsa" : "threads-sm2");
    Bytes blob = UsedContainer(a, name);
    ASSERT_FALSE(blob.empty());
    constexpr int kThreads = 4, kEach = 10;
    std::vector<Bytes> signatures(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                signatures[t * kEach + i] = SignFresh(a, name);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const Bytes& signature : signatures)
        EXPECT_EQ(VerifyWith(a, blob, signature), 0u);
    DeleteContainer(name, a.provider);
}

TEST(ProvCache, ThreadsShareAnRsaContainer) {
    ThreadsShareAContainer(kRsa);
}

TEST(ProvCache, ThreadsShareAnSm2Container) {
    SKIP_ON_WINE(kSm2Skip);
    ThreadsShareAContainer(kSm2);
}

}  // namespace

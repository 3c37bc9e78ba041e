// Provider contexts: acquisition flags and their failures, containers that persist, provider
// parameters and the size-query protocol, and handles that are wrong or stale.
#include <cstring>
#include <set>

#include "prov_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace prov;

namespace {

// Calls the CryptoAPI context functions directly and compares each result, and for a failure often
// the exact error code, with the one expected. Named containers are state that outlives a process,
// so the tests that take a name from here start with FreshContainer or DeleteContainer and do not
// rely on what an earlier run left. Prov, Key and Hash hold the handles: out() receives a new one,
// get() lends it to a call and reset() gives it up early. Where the POSIX layer, Wine and Windows
// differ, a test branches or skips. The last two tests fork, and their children report through the
// exit status.
std::wstring Name(const char* name) {
    return ContainerName("context", name);
}

// Each row of the table is one acquisition that must fail with one exact error. The rows share the
// output h, which is not used after a failure.
TEST(ProvContext, AcquireFailuresAsWindowsGivesThem) {
    const std::wstring missing = Name("never-created");
    // The table needs this container to be absent. If an earlier run had left it, the first row
    // would open it and the second would delete it, and both would succeed instead of giving
    // NTE_BAD_KEYSET.
    DeleteContainer(missing);
    HCRYPTPROV h = 0;
    // One failing call. A null container means that none is named, and "what" labels the row in
    // the failure message, because the loop reports the same source position for all rows.
    struct Case {
        const char* what;
        const WCHAR* container;
        const WCHAR* provider;
        DWORD type;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"missing container", missing.c_str(), kEnhanced, PROV_RSA_FULL, 0,
         static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"delete a missing container", missing.c_str(), kEnhanced, PROV_RSA_FULL,
         CRYPT_DELETEKEYSET, static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"unknown provider", nullptr, L"No Such Provider v0", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT,
         static_cast<DWORD>(NTE_KEYSET_NOT_DEF)},
        {"provider type 0", nullptr, kEnhanced, 0, CRYPT_VERIFYCONTEXT,
         static_cast<DWORD>(NTE_BAD_PROV_TYPE)},
        {"provider of another type", nullptr, kEnhanced, 24 /* PROV_RSA_AES */, CRYPT_VERIFYCONTEXT,
         static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH)},
        {"verify context with a container name", missing.c_str(), kEnhanced, PROV_RSA_FULL,
         CRYPT_VERIFYCONTEXT, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"new and delete at once", missing.c_str(), kEnhanced, PROV_RSA_FULL,
         CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, static_cast<DWORD>(NTE_BAD_FLAGS)},
    };
    for (const Case& c : cases) {
        // EXPECT and not ASSERT, so that one wrong row does not hide the results of the rows after
        // it.
        EXPECT_EQ(FailureOf(CryptAcquireContextW(&h, c.container, c.provider, c.type, c.flags)),
                  c.error)
            << c.what;
    }
    // The same provider, type and flags succeed in AcceptedFlags, so the null out-pointer is what
    // gets refused here.
    EXPECT_EQ(FailureOf(CryptAcquireContextW(nullptr, nullptr, kEnhanced, PROV_RSA_FULL,
                                             CRYPT_VERIFYCONTEXT)),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Windows' providers refuse flags they do not know; Wine's rsaenh ignores them.
    if (conformance::OnPosixLayer()) {
        // CRYPT_VERIFYCONTEXT by itself is accepted with these arguments, so the added bit 0x4 is
        // what causes the refusal.
        EXPECT_EQ(FailureOf(CryptAcquireContextW(&h, nullptr, kEnhanced, PROV_RSA_FULL,
                                                 CRYPT_VERIFYCONTEXT | 0x4)),
                  static_cast<DWORD>(NTE_BAD_FLAGS));
    }
}

// The names of Microsoft's RSA providers: each opens with its own type and lists with it, all
// of them see one set of key containers, and each has its own default key size and hashes.
TEST(ProvContext, MicrosoftRsaProvidersShareTheirContainers) {
    const struct {
        const WCHAR* name;
        DWORD type;
        DWORD defaultBits;
        bool sha256;
    } providers[] = {
        {MS_DEF_PROV_W, PROV_RSA_FULL, 512, false},
        {MS_STRONG_PROV_W, PROV_RSA_FULL, 1024, false},
        {MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 1024, true},
        {MS_DEF_RSA_SCHANNEL_PROV_W, PROV_RSA_SCHANNEL, 1024, false},
    };
    std::set<std::wstring> listed;
    for (DWORD i = 0;; ++i) {
        DWORD type = 0, size = 0;
        if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size))
            break;
        std::wstring name(size / sizeof(WCHAR), L'\0');
        ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, &name[0], &size));
        listed.insert(std::wstring(name.c_str()) + L"/" + std::to_wstring(type));
    }
    const std::wstring name = Name("shared");
    Prov made;
    ASSERT_TRUE(FreshContainer(&made, name));
    Key pair;
    ASSERT_TRUE(CryptGenKey(made.get(), AT_SIGNATURE, 0, pair.out()));
    for (const auto& p : providers) {
        const std::string what(p.name, p.name + wcslen(p.name));
        SCOPED_TRACE(what);
        EXPECT_EQ(listed.count(std::wstring(p.name) + L"/" + std::to_wstring(p.type)), 1u);
        HCRYPTPROV h = 0;
        EXPECT_EQ(FailureOf(CryptAcquireContextW(
                      &h, nullptr, p.name, p.type == PROV_RSA_FULL ? PROV_RSA_AES : PROV_RSA_FULL,
                      CRYPT_VERIFYCONTEXT)),
                  static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH));
        Prov prov;
        ASSERT_TRUE(CryptAcquireContextW(prov.out(), name.c_str(), p.name, p.type, 0))
            << std::hex << GetLastError();
        char text[128] = {};
        DWORD size = sizeof text;
        ASSERT_TRUE(
            CryptGetProvParam(prov.get(), PP_NAME, reinterpret_cast<BYTE*>(text), &size, 0));
        EXPECT_EQ(std::string(text), what);
        DWORD type = 0;
        size = sizeof type;
        ASSERT_TRUE(
            CryptGetProvParam(prov.get(), PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size, 0));
        // Wine 8 answers PROV_RSA_FULL for every name, and finds the container but not its key
        // pair through the other names.
        if (!conformance::UnderWine()) {
            EXPECT_EQ(type, p.type);
            Key same;
            EXPECT_TRUE(CryptGetUserKey(prov.get(), AT_SIGNATURE, same.out()));
        }
        Prov verify;
        ASSERT_TRUE(
            CryptAcquireContextW(verify.out(), nullptr, p.name, p.type, CRYPT_VERIFYCONTEXT));
        Key fresh;
        ASSERT_TRUE(CryptGenKey(verify.get(), AT_KEYEXCHANGE, 0, fresh.out()));
        EXPECT_EQ(KeyDword(fresh.get(), KP_KEYLEN), p.defaultBits);
        Hash sha256;
        EXPECT_EQ(CryptCreateHash(verify.get(), CALG_SHA_256, 0, 0, sha256.out()) != FALSE,
                  p.sha256);
    }
    // Each type has a provider when none is named.
    for (DWORD type : {PROV_RSA_AES, PROV_RSA_SCHANNEL}) {
        Prov prov;
        EXPECT_TRUE(CryptAcquireContextW(prov.out(), nullptr, nullptr, type, CRYPT_VERIFYCONTEXT))
            << type;
    }
    pair.reset();
    made.reset();
    DeleteContainer(name);
}

// All five acquisitions pass a null container with CRYPT_VERIFYCONTEXT, so no named container is
// created and none has to be deleted. Each has its own wrapper, which keeps the earlier contexts
// open while the later ones are acquired.
TEST(ProvContext, AcceptedFlags) {
    Prov verify;
    ASSERT_TRUE(
        CryptAcquireContextW(verify.out(), nullptr, kEnhanced, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    Prov silent;
    // CRYPT_SILENT forbids the provider to show any user interface. A context that names no
    // container must accept it as well.
    EXPECT_TRUE(CryptAcquireContextW(silent.out(), nullptr, kEnhanced, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    Prov byDefault;  // no provider name: the type's default provider
    EXPECT_TRUE(CryptAcquireContextW(byDefault.out(), nullptr, nullptr, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    Prov ansi;
    EXPECT_TRUE(CryptAcquireContextA(ansi.out(), nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    // Provider names are matched ignoring case.
    Prov folded;
    EXPECT_TRUE(CryptAcquireContextW(folded.out(), nullptr,
                                     L"microsoft enhanced cryptographic provider v1.0",
                                     PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
}

// Takes one container through creation, a refused second creation, two openings, deletion and a
// refused opening. The order matters, because each step relies on the state the one before it
// left. The test deletes the container itself as one of its checks, so there is no DeleteContainer
// at the end.
TEST(ProvContext, ContainerLifecycle) {
    const std::wstring name = Name("lifecycle");
    Prov created;
    ASSERT_TRUE(FreshContainer(&created, name));
    HCRYPTPROV h = 0;
    // CRYPT_NEWKEYSET creates and does not open, so an existing name is an error. A caller that
    // wants to open or create has to try flags 0 first, as DefaultContainerIsTheUsersOwn does.
    EXPECT_EQ(FailureOf(CryptAcquireContextW(&h, name.c_str(), kEnhanced, PROV_RSA_FULL,
                                             CRYPT_NEWKEYSET)),
              static_cast<DWORD>(NTE_EXISTS));
    Prov opened;
    EXPECT_TRUE(CryptAcquireContextW(opened.out(), name.c_str(), kEnhanced, PROV_RSA_FULL, 0));
    Prov silent;
    EXPECT_TRUE(
        CryptAcquireContextW(silent.out(), name.c_str(), kEnhanced, PROV_RSA_FULL, CRYPT_SILENT));

    // A deletion gives back no usable context in h, so h is not released afterwards. The contexts
    // created, opened and silent are still open here, and the deletion has to work all the same.
    EXPECT_TRUE(
        CryptAcquireContextW(&h, name.c_str(), kEnhanced, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    // The error is the one a container that was never created gives, so the name is really gone
    // although three contexts on it are still open.
    EXPECT_EQ(FailureOf(CryptAcquireContextW(&h, name.c_str(), kEnhanced, PROV_RSA_FULL, 0)),
              static_cast<DWORD>(NTE_BAD_KEYSET));
}

// Names beyond ASCII: the wide and the ANSI entry points name the same container, and
// PP_CONTAINER gives it back in the ANSI code page (UTF-8 on the POSIX layer).
TEST(ProvContext, NamesBeyondAscii) {
    if (!conformance::OnPosixLayer())
        GTEST_SKIP() << "the ANSI code page is UTF-8 only here";
    // The name mixes character widths: the two German letters take two bytes each in UTF-8 and the
    // two Chinese characters three each.
    const std::wstring name = L"quill-context-gr\u00fc\u00dfe-\u4e2d\u6587";
    Prov created;
    ASSERT_TRUE(FreshContainer(&created, name));
    // The literal is split after \x9f because a hex escape takes in all hex digits that follow it.
    // Written in one piece, the letter e would become part of the escape.
    const std::string utf8 =
        "quill-context-gr\xc3\xbc\xc3\x9f"
        "e-\xe4\xb8\xad\xe6\x96\x87";
    Prov ansi;
    // Flags 0 opens and does not create, so this succeeds only if the narrow name is converted to
    // the very name the wide call created.
    ASSERT_TRUE(
        CryptAcquireContextA(ansi.out(), utf8.c_str(), MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0));
    // The name is 16 + 4 + 2 + 6 = 28 bytes long in UTF-8, so 100 bytes hold it with its
    // terminator.
    char back[100] = {};
    DWORD size = sizeof back;
    ASSERT_TRUE(
        CryptGetProvParam(ansi.get(), PP_CONTAINER, reinterpret_cast<BYTE*>(back), &size, 0));
    EXPECT_EQ(std::string(back), utf8);
    // Text that is not Unicode names no container.
    const WCHAR broken[] = {L'a', static_cast<WCHAR>(0xD800), 0};
    HCRYPTPROV h = 0;
    // 0xD800 is a surrogate value and no character by itself, so the name has no valid conversion.
    // CRYPT_NEWKEYSET is used because an open would also fail for the plain reason that no such
    // container exists.
    EXPECT_FALSE(CryptAcquireContextW(&h, broken, kEnhanced, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    // Both contexts on the container are given up before it is deleted.
    created.reset();
    ansi.reset();
    DeleteContainer(name);
}

// The inner block closes the first context and its key, so what the second context finds must come
// from storage and not from live objects. The public key blob serves as the identity of the pair:
// equal bytes mean the same key.
TEST(ProvContext, KeysPersistAcrossContexts) {
    const std::wstring name = Name("persist");
    Bytes first;
    {
        Prov prov;
        ASSERT_TRUE(FreshContainer(&prov, name));
        Key key;
        // The upper 16 bits of the flags hold the key length: 0x02000000 >> 16 is 0x0200, which
        // asks for 512 bits.
        ASSERT_TRUE(CryptGenKey(prov.get(), AT_SIGNATURE, 0x02000000, key.out()));
        first = ExportBlob(key.get(), PUBLICKEYBLOB);
        // Two empty blobs would compare equal below, so an empty one has to stop the test here.
        ASSERT_FALSE(first.empty());
    }
    Prov again;
    ASSERT_TRUE(CryptAcquireContextW(again.out(), name.c_str(), kEnhanced, PROV_RSA_FULL, 0));
    Key key;
    ASSERT_TRUE(CryptGetUserKey(again.get(), AT_SIGNATURE, key.out()));
    EXPECT_EQ(ExportBlob(key.get(), PUBLICKEYBLOB), first);
    // The other slot stays empty.
    Key none;
    EXPECT_EQ(FailureOf(CryptGetUserKey(again.get(), AT_KEYEXCHANGE, none.out())),
              static_cast<DWORD>(NTE_NO_KEY));
    // Container names are matched ignoring case, as Windows does.
    std::wstring upper = name;
    for (WCHAR& c : upper)
        c = static_cast<WCHAR>(towupper(c));
    Prov folded;
    EXPECT_TRUE(CryptAcquireContextW(folded.out(), upper.c_str(), kEnhanced, PROV_RSA_FULL, 0));
    again.reset();
    folded.reset();
    DeleteContainer(name);
}

TEST(ProvContext, DefaultContainerIsTheUsersOwn) {
    Prov prov;
    // A fresh home or prefix has no default container yet. (Under Wine the program has a prefix
    // of its own: Wine files imported keys there and other programs' clean-up deletes it.)
    if (!CryptAcquireContextW(prov.out(), nullptr, kEnhanced, PROV_RSA_FULL, 0)) {
        ASSERT_TRUE(
            CryptAcquireContextW(prov.out(), nullptr, kEnhanced, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    }
    char name[300] = {};
    DWORD size = sizeof name;
    ASSERT_TRUE(
        CryptGetProvParam(prov.get(), PP_CONTAINER, reinterpret_cast<BYTE*>(name), &size, 0));
    EXPECT_GT(std::strlen(name), 0u);
    // An empty name means the default container too.
    Prov empty;
    ASSERT_TRUE(CryptAcquireContextW(empty.out(), L"", kEnhanced, PROV_RSA_FULL, 0));
    char again[300] = {};
    size = sizeof again;
    ASSERT_TRUE(
        CryptGetProvParam(empty.get(), PP_CONTAINER, reinterpret_cast<BYTE*>(again), &size, 0));
    EXPECT_STREQ(again, name);
}

// The size argument works both ways: the caller passes the capacity of the buffer and gets back
// the number of bytes needed or written. The name of the provider is asked for with a null buffer,
// then with one that is too small and then with one that fits.
TEST(ProvContext, ProviderParametersAndTheSizeProtocol) {
    const std::wstring name = Name("params");
    Prov prov;
    ASSERT_TRUE(FreshContainer(&prov, name));

    DWORD size = 0;
    ASSERT_TRUE(CryptGetProvParam(prov.get(), PP_NAME, nullptr, &size, 0));
    // sizeof a string literal counts its terminating zero, so the reported size must include the
    // terminator.
    EXPECT_EQ(size, sizeof MS_ENHANCED_PROV_A);
    char small[4];
    DWORD smallSize = sizeof small;
    EXPECT_EQ(FailureOf(CryptGetProvParam(prov.get(), PP_NAME, reinterpret_cast<BYTE*>(small),
                                          &smallSize, 0)),
              static_cast<DWORD>(ERROR_MORE_DATA));
    // The failed call still reports the full size, so a caller can allocate and try again just as
    // after a query with a null buffer.
    EXPECT_EQ(smallSize, size);
    std::string text(size, '\0');
    ASSERT_TRUE(
        CryptGetProvParam(prov.get(), PP_NAME, reinterpret_cast<BYTE*>(&text[0]), &size, 0));
    // text has the terminator inside its length and is one character longer than the name, so the
    // comparison goes through c_str().
    EXPECT_STREQ(text.c_str(), MS_ENHANCED_PROV_A);

    char container[300] = {};
    size = sizeof container;
    ASSERT_TRUE(
        CryptGetProvParam(prov.get(), PP_CONTAINER, reinterpret_cast<BYTE*>(container), &size, 0));
    // This turns each wide character into one char, which keeps the text for an ASCII name.
    // NamesBeyondAscii spells out its UTF-8 bytes instead.
    EXPECT_EQ(std::string(container), std::string(name.begin(), name.end()));

    DWORD value = 0;
    size = sizeof value;
    ASSERT_TRUE(
        CryptGetProvParam(prov.get(), PP_PROVTYPE, reinterpret_cast<BYTE*>(&value), &size, 0));
    EXPECT_EQ(value, static_cast<DWORD>(PROV_RSA_FULL));
    size = sizeof value;
    ASSERT_TRUE(
        CryptGetProvParam(prov.get(), PP_IMPTYPE, reinterpret_cast<BYTE*>(&value), &size, 0));
    EXPECT_EQ(value, static_cast<DWORD>(CRYPT_IMPL_SOFTWARE));

    // Parameters the provider does not know: the vendor numbers of USB-key providers.
    size = sizeof value;
    EXPECT_EQ(
        FailureOf(CryptGetProvParam(prov.get(), 201, reinterpret_cast<BYTE*>(&value), &size, 0)),
        static_cast<DWORD>(NTE_BAD_TYPE));
    // Vendor parameter 204 carries no data at all; the layer hands even that to the provider.
    // (Wine's ADVAPI32 refuses a null buffer before any provider sees it, and its rsaenh
    // accepts unknown numbers silently, so this is the layer's answer only.)
    if (conformance::OnPosixLayer()) {
        const BYTE data[4] = {};
        EXPECT_EQ(FailureOf(CryptSetProvParam(prov.get(), 204, data, 1)),
                  static_cast<DWORD>(NTE_BAD_TYPE));
        // The answer is the same as for real data, so it is the parameter number that gets refused
        // and not the pointer.
        EXPECT_EQ(FailureOf(CryptSetProvParam(prov.get(), 204, nullptr, 1)),
                  static_cast<DWORD>(NTE_BAD_TYPE));
    }
    prov.reset();
    DeleteContainer(name);
}

// One walk of PP_ENUMCONTAINERS in one buffer of the size its first query answers (*longest):
// the names it gave, the walk ended by ERROR_NO_MORE_ITEMS.
void WalkContainers(HCRYPTPROV prov, DWORD* longest, std::set<std::string>* seen) {
    *longest = 0;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, longest, CRYPT_FIRST));
    ASSERT_GT(*longest, 0u);
    seen->clear();
    std::vector<char> name(*longest);
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        DWORD size = *longest;
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()), &size,
                               flags)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            return;
        }
        seen->insert(name.data());
        ASSERT_LT(seen->size(), 10000u);
    }
}

TEST(ProvContext, EnumeratesContainers) {
    const std::wstring a = Name("enum-a"), b = Name("enum-b");
    Prov pa, pb;
    ASSERT_TRUE(FreshContainer(&pa, a));
    ASSERT_TRUE(FreshContainer(&pb, b));
    Prov verify;
    ASSERT_TRUE(
        CryptAcquireContextW(verify.out(), nullptr, kEnhanced, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    const std::string wantA(a.begin(), a.end()), wantB(b.begin(), b.end());
    // Other test programs sharing the Wine prefix add and delete containers at the same time, and
    // Wine's walk goes by position, so a deletion elsewhere can step over one of ours: a walk that
    // misses one is made again, a few times at most.
    std::set<std::string> seen;
    for (int walk = 0; walk < 3; ++walk) {
        DWORD longest = 0;
        ASSERT_NO_FATAL_FAILURE(WalkContainers(verify.get(), &longest, &seen));
        if (seen.count(wantA) == 1 && seen.count(wantB) == 1)
            break;
    }
    EXPECT_EQ(seen.count(wantA), 1u);
    EXPECT_EQ(seen.count(wantB), 1u);
    pa.reset();
    pb.reset();
    DeleteContainer(a);
    DeleteContainer(b);
}

TEST(ProvContext, TheSizeQueryOfAWalkFitsItsLongestName) {
    // A long name between two short ones, in the order made and in the order of names alike: the
    // size the walk's first query answers must hold every name, not only the first or the last.
    const std::wstring names[] = {Name("s"), Name(("walk-" + std::string(120, 'x')).c_str()),
                                  Name("z")};
    Prov held[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(FreshContainer(&held[i], names[i]));
    Prov verify;
    ASSERT_TRUE(
        CryptAcquireContextW(verify.out(), nullptr, kEnhanced, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    std::set<std::string> seen;
    bool complete = false;
    // As above: a walk that another program's deletion stepped over is made again.
    for (int walk = 0; walk < 3 && !complete; ++walk) {
        DWORD longest = 0;
        ASSERT_NO_FATAL_FAILURE(WalkContainers(verify.get(), &longest, &seen));
        ASSERT_GE(longest, names[1].size() + 1);
        complete = true;
        for (const std::wstring& wanted : names)
            complete = complete && seen.count(std::string(wanted.begin(), wanted.end())) == 1;
    }
    EXPECT_TRUE(complete);
    for (int i = 0; i < 3; ++i) {
        held[i].reset();
        DeleteContainer(names[i]);
    }
}

TEST(ProvContext, AnEmptyWalkStillAsksForABuffer) {
    SKIP_ON_WINE(kSm2Skip);
    // No test of this program makes SM2 containers, and its user database is its own: the walk
    // is empty. Its size query must still answer a buffer, or a caller that sizes its buffer by it
    // would ask the size again for ever.
    Prov verify;
    ASSERT_TRUE(CryptAcquireContextW(verify.out(), nullptr, kSm2Provider, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    DWORD size = 0;
    ASSERT_TRUE(CryptGetProvParam(verify.get(), PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST));
    ASSERT_GE(size, 1u);
    std::vector<BYTE> name(size);
    EXPECT_EQ(FailureOf(CryptGetProvParam(verify.get(), PP_ENUMCONTAINERS, name.data(), &size,
                                          CRYPT_FIRST)),
              static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

TEST(ProvContext, ReleaseWithFlagsFailsButReleases) {
    Prov prov;
    ASSERT_TRUE(
        CryptAcquireContextW(prov.out(), nullptr, kEnhanced, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTPROV released = prov.release();
    // Flags are reserved: the call fails with NTE_BAD_FLAGS, and the context is gone all the same.
    EXPECT_EQ(FailureOf(CryptReleaseContext(released, 1)), static_cast<DWORD>(NTE_BAD_FLAGS));
    if (conformance::UnderWine())
        return;  // Wine's handle was a pointer, now freed: using it again is undefined there
    EXPECT_EQ(FailureOf(CryptReleaseContext(released, 0)), static_cast<DWORD>(NTE_BAD_UID));
}

// For handle 0 just the failure is checked, while the null out-pointers and the absent key pair
// must give exact errors. The calls on handle 0 that return something get valid outputs in key, h
// and size, so the handle is what they have to object to.
TEST(ProvContext, NullAndWrongKindHandles) {
    Prov prov;
    ASSERT_TRUE(
        CryptAcquireContextW(prov.out(), nullptr, kEnhanced, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(prov.get(), CALG_SHA1, 0, 0, hash.out()));
    HCRYPTKEY key = 0;
    HCRYPTHASH h = 0;
    DWORD size = 0;
    // Handle 0 never names an object.
    EXPECT_FALSE(CryptReleaseContext(0, 0));
    EXPECT_FALSE(CryptGenKey(0, AT_SIGNATURE, 0, &key));
    EXPECT_FALSE(CryptCreateHash(0, CALG_SHA1, 0, 0, &h));
    EXPECT_FALSE(CryptHashData(0, reinterpret_cast<const BYTE*>("x"), 1, 0));
    EXPECT_FALSE(CryptDestroyKey(0));
    EXPECT_FALSE(CryptDestroyHash(0));
    EXPECT_FALSE(CryptGetHashParam(0, HP_HASHVAL, nullptr, &size, 0));
    EXPECT_FALSE(CryptSignHashW(0, AT_SIGNATURE, nullptr, 0, nullptr, &size));
    // Null out-pointers.
    EXPECT_EQ(FailureOf(CryptCreateHash(prov.get(), CALG_SHA1, 0, 0, nullptr)),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(FailureOf(CryptGenKey(prov.get(), AT_SIGNATURE, 0, nullptr)),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A verification context has no key pairs.
    Key none;
    EXPECT_EQ(FailureOf(CryptGetUserKey(prov.get(), AT_SIGNATURE, none.out())),
              static_cast<DWORD>(NTE_NO_KEY));
}

// Uses live handles in calls meant for another kind, then closes them and uses the old values
// again. Every such call must return an error, which needs a provider that looks a handle up and
// does not follow it as a pointer.
TEST(ProvContext, StaleHandlesFailWithoutHarm) {
    SKIP_ON_WINE("Wine's handles are pointers: using a released one is undefined behaviour there");
    Prov prov;
    ASSERT_TRUE(
        CryptAcquireContextW(prov.out(), nullptr, kEnhanced, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    // hash and key are raw handles and not wrappers, because the test destroys them itself and
    // needs their values afterwards.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov.get(), CALG_SHA1, 0, 0, &hash));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov.get(), AT_SIGNATURE, 0x02000000, &key));

    // Each kind refuses the others' handles with its own error.
    DWORD size = 0;
    EXPECT_EQ(FailureOf(CryptHashData(key, reinterpret_cast<const BYTE*>("x"), 1, 0)),
              static_cast<DWORD>(NTE_BAD_HASH));
    EXPECT_EQ(FailureOf(CryptExportKey(hash, 0, PUBLICKEYBLOB, 0, nullptr, &size)),
              static_cast<DWORD>(NTE_BAD_KEY));
    // The error belongs to the kind the call expected and not to the kind it was given: a hash
    // passed as a context gives NTE_BAD_UID, as the released context does below.
    EXPECT_EQ(FailureOf(CryptGetProvParam(hash, PP_NAME, nullptr, &size, 0)),
              static_cast<DWORD>(NTE_BAD_UID));

    // The hash and the key go before the context they were made in.
    // KeysOutliveTheirReleasedContext covers the opposite order for a key.
    ASSERT_TRUE(CryptDestroyHash(hash));
    ASSERT_TRUE(CryptDestroyKey(key));
    // release() hands over the raw value, which is needed to close the context here and again for
    // the calls that must fail afterwards.
    HCRYPTPROV released = prov.release();
    ASSERT_TRUE(CryptReleaseContext(released, 0));
    EXPECT_EQ(FailureOf(CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0)),
              static_cast<DWORD>(NTE_BAD_HASH));
    // Closing something a second time must report the error of its own kind, for the hash, the key
    // and the context alike.
    EXPECT_EQ(FailureOf(CryptDestroyHash(hash)), static_cast<DWORD>(NTE_BAD_HASH));
    EXPECT_EQ(FailureOf(CryptDestroyKey(key)), static_cast<DWORD>(NTE_BAD_KEY));
    EXPECT_EQ(FailureOf(CryptReleaseContext(released, 0)), static_cast<DWORD>(NTE_BAD_UID));
    HCRYPTHASH h = 0;
    EXPECT_EQ(FailureOf(CryptCreateHash(released, CALG_SHA1, 0, 0, &h)),
              static_cast<DWORD>(NTE_BAD_UID));
}

// The context is a raw handle because the test releases it halfway. The key is in a wrapper and is
// closed at the end, after its context, so that order has to work too.
TEST(ProvContext, KeysOutliveTheirReleasedContext) {
    SKIP_ON_WINE("using a key after its context is released is undefined on Windows");
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(
        CryptAcquireContextW(&prov, nullptr, kEnhanced, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    Key key;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0x02000000, key.out()));
    ASSERT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_FALSE(ExportBlob(key.get(), PUBLICKEYBLOB).empty());
}

#ifndef _WIN32
// The database lives under QUILLMARK_HOME, readable by its owner alone; directories the layer
// creates on the way are private too.
TEST(ProvContext, DatabaseFileIsPrivate) {
    const std::wstring name = Name("private");
    Prov prov;
    // A container is created first, so that the database file exists before its mode is read.
    ASSERT_TRUE(FreshContainer(&prov, name));
    const char* home = std::getenv("QUILLMARK_HOME");
    // The variable has to be set by whatever runs the test. Without it the test stops here and
    // builds no path from a null pointer.
    ASSERT_NE(home, nullptr);
    struct stat st;
    ASSERT_EQ(stat((std::string(home) + "/user.db").c_str(), &st), 0);
    // The mask 0777 drops the file type and leaves the permissions: 0600 is read and write for the
    // owner and nothing for the group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A child process with a home that does not exist yet creates it, 0700 all the way.
    std::string nested = std::string(home) + "/nested/quillmark";
    // The new home is set in a child, so the environment and the open context of the parent stay
    // as they are.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Under umask 022 a directory requested with 0777 becomes 0755 and a file requested with
        // 0666 becomes 0644. The 0700 and 0600 expected below therefore have to come from the
        // layer and cannot be owed to a strict umask in the environment.
        umask(022);
        setenv("QUILLMARK_HOME", nested.c_str(), 1);
        HCRYPTPROV h = 0;
        bool ok = CryptAcquireContextW(&h, L"child", kEnhanced, PROV_RSA_FULL, CRYPT_NEWKEYSET);
        // _exit ends the child without going back into the test runner and without running the
        // exit handlers or flushing the streams it inherited from the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED comes first because WEXITSTATUS has a meaning only if the child ended by itself
    // and not by a signal.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const std::string& dir : {std::string(home) + "/nested", nested}) {
        ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    ASSERT_EQ(stat((nested + "/user.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The parent's own database did not get the child's container.
    HCRYPTPROV h = 0;
    // The parent still uses its own home. If both processes had written to one database, this open
    // would succeed.
    EXPECT_EQ(FailureOf(CryptAcquireContextW(&h, L"child", kEnhanced, PROV_RSA_FULL, 0)),
              static_cast<DWORD>(NTE_BAD_KEYSET));
    prov.reset();
    DeleteContainer(name);
}

// Two processes creating containers at the same moment: every container and key arrives.
TEST(ProvContext, ConcurrentProcessesLoseNothing) {
    // Three children create 15 containers each without waiting for one another, so their writes
    // can overlap. The parent then looks for all 3 * 15 = 45. An update lost between two writers
    // would show as a container that a child created and the parent cannot open.
    constexpr int kChildren = 3, kEach = 15;
    pid_t children[kChildren];
    for (int c = 0; c < kChildren; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                // Child number and index make the names distinct, up to race-2-14. The parent
                // builds them again below in the same way, so the two places have to stay alike.
                std::string name = "race-" + std::to_string(c) + "-" + std::to_string(i);
                std::wstring wide(name.begin(), name.end());
                HCRYPTPROV prov = 0;
                HCRYPTKEY key = 0;
                // The || keeps CryptGenKey from running on a context that was not acquired. A
                // failure is counted and the loop goes on.
                if (!CryptAcquireContextW(&prov, wide.c_str(), kEnhanced, PROV_RSA_FULL,
                                          CRYPT_NEWKEYSET) ||
                    !CryptGenKey(prov, AT_SIGNATURE, 0x02000000, &key)) {
                    ++failures;
                    continue;
                }
                CryptDestroyKey(key);
                CryptReleaseContext(prov, 0);
            }
            // The child leaves here, so it does not go on to fork children of its own or to run
            // the checks of the parent.
            _exit(failures == 0 ? 0 : 1);
        }
    }
    // The parent waits for the children before it looks, so no creation is still under way when
    // the containers are opened.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int c = 0; c < kChildren; ++c) {
        for (int i = 0; i < kEach; ++i) {
            std::string name = "race-" + std::to_string(c) + "-" + std::to_string(i);
            std::wstring wide(name.begin(), name.end());
            Prov prov;
            ASSERT_TRUE(CryptAcquireContextW(prov.out(), wide.c_str(), kEnhanced, PROV_RSA_FULL, 0))
                << name;
            Key key;
            // The key was generated in a call of its own after the container was created, so
            // finding the container does not yet prove that the key was stored.
            EXPECT_TRUE(CryptGetUserKey(prov.get(), AT_SIGNATURE, key.out())) << name;
        }
    }
}
#endif

}  // namespace

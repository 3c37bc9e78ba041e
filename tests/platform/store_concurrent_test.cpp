// Several users of one system store at once: processes adding at the same time lose nothing and
// store no certificate twice, processes opening a new database together all get in, and a handle
// that read the store before another changed it still adds what it is given.
#include <cstring>
#include <string>
#include <vector>

#include "cert_fixtures.h"
#include "conformance.h"
#include "support/handles.h"

#ifndef _WIN32
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
using support::Cert;
using support::Store;

const WCHAR kStore[] = L"QuillTest_store_concurrent";

// The leaf fixture with the last byte of its serial number replaced: as many distinct
// certificates as a test needs (stores do not check signatures).
std::vector<unsigned char> LeafWithSerial(unsigned char last) {
    std::vector<unsigned char> der(fixtures::k_rsa_leaf_der,
                                   fixtures::k_rsa_leaf_der + sizeof fixtures::k_rsa_leaf_der);
    // Certificate and TBSCertificate headers (30 82 nn nn each), then the serial's INTEGER.
    size_t at = 8;
    if (der[at] == 0xa0)
        at += 2 + der[at + 1];
    der[at + 1 + der[at + 1]] = last;
    return der;
}

BOOL Add(HCERTSTORE store, const std::vector<unsigned char>& der, DWORD disposition) {
    return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                            static_cast<DWORD>(der.size()), disposition, nullptr);
}

int CountCertificates(const WCHAR* name = kStore) {
    Store store(CertOpenSystemStoreW(0, name));
    if (!store)
        return -1;
    int n = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store.get(), c)) != nullptr;)
        ++n;
    return n;
}

void EmptyStore() {
    CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_DELETE_FLAG, kStore);
}

// Runs body(i) in n child processes released together; the exit codes, in order.
template <class Body>
std::vector<int> RunTogether(int n, Body body) {
    int gate[2];
    if (pipe(gate) != 0)
        return {};
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        pid_t child = fork();
        if (child == 0) {
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) < 0) {
            }
            _exit(body(i));
        }
        children.push_back(child);
    }
    close(gate[0]);
    close(gate[1]);  // every child waiting on the gate goes at once
    std::vector<int> codes;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    }
    return codes;
}

TEST(SystemStoreConcurrency, ParallelAddsAreAllKept) {
    constexpr int kProcesses = 4;
    constexpr int kAddsEach = 25;
    EmptyStore();
    std::vector<int> codes = RunTogether(kProcesses, [&](int p) {
        // Each child opens the store itself and adds one certificate of its own at a time.
        int failures = 0;
        for (int i = 0; i < kAddsEach; ++i) {
            Store store(CertOpenSystemStoreW(0, kStore));
            if (!store ||
                !Add(store.get(), LeafWithSerial(static_cast<unsigned char>(p * kAddsEach + i)),
                     CERT_STORE_ADD_ALWAYS))
                ++failures;
        }
        return failures == 0 ? 0 : 1;
    });
    EXPECT_EQ(codes, std::vector<int>(kProcesses, 0));
    EXPECT_EQ(CountCertificates(), kProcesses * kAddsEach);
}

TEST(SystemStoreConcurrency, RacingAddsOfOneCertificateKeepOneRow) {
    constexpr int kProcesses = 8;
    const std::vector<unsigned char> ca(fixtures::k_rsa_ca_der,
                                        fixtures::k_rsa_ca_der + sizeof fixtures::k_rsa_ca_der);
    struct Case {
        DWORD disposition;
        int successes;  // how many of the adds succeed
    };
    for (const Case& c : {Case{CERT_STORE_ADD_USE_EXISTING, kProcesses},
                          Case{CERT_STORE_ADD_NEW, 1}, Case{CERT_STORE_ADD_ALWAYS, kProcesses}}) {
        SCOPED_TRACE(c.disposition);
        EmptyStore();
        // Every child has read the (empty) store before any of them adds.
        std::vector<int> codes = RunTogether(kProcesses, [&](int) {
            Store store(CertOpenSystemStoreW(0, kStore));
            if (!store)
                return 2;
            BOOL ok = Add(store.get(), ca, c.disposition);
            DWORD error = GetLastError();
            return ok ? 0 : error == static_cast<DWORD>(CRYPT_E_EXISTS) ? 1 : 3;
        });
        int successes = 0;
        for (int code : codes) {
            EXPECT_TRUE(code == 0 || code == 1) << code;
            successes += code == 0;
        }
        EXPECT_EQ(successes, c.successes);
        EXPECT_EQ(CountCertificates(), 1);
    }
}

TEST(SystemStoreConcurrency, AnAddDecidesByTheDatabaseNotByWhatTheHandleRead) {
    const std::vector<unsigned char> ca(fixtures::k_rsa_ca_der,
                                        fixtures::k_rsa_ca_der + sizeof fixtures::k_rsa_ca_der);
    for (DWORD disposition : {CERT_STORE_ADD_REPLACE_EXISTING, CERT_STORE_ADD_USE_EXISTING,
                              CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES}) {
        SCOPED_TRACE(disposition);
        EmptyStore();
        Store a(CertOpenSystemStoreW(0, kStore));
        ASSERT_NE(a.get(), nullptr);
        ASSERT_TRUE(Add(a.get(), ca, CERT_STORE_ADD_NEW));
        // Handle b deletes the certificate that handle a has seen; a then adds it again.
        Store b(CertOpenSystemStoreW(0, kStore));
        ASSERT_NE(b.get(), nullptr);
        Cert inB(CertEnumCertificatesInStore(b.get(), nullptr));
        ASSERT_NE(inB.get(), nullptr);
        EXPECT_TRUE(CertDeleteCertificateFromStore(inB.release()));  // frees the context
        b.reset();
        EXPECT_TRUE(Add(a.get(), ca, disposition));
        a.reset();
        EXPECT_EQ(CountCertificates(), 1) << "the add reported success";
    }
    // The same when another process deleted it.
    EmptyStore();
    Store a(CertOpenSystemStoreW(0, kStore));
    ASSERT_NE(a.get(), nullptr);
    ASSERT_TRUE(Add(a.get(), ca, CERT_STORE_ADD_NEW));
    std::vector<int> codes = RunTogether(1, [](int) {
        Store store(CertOpenSystemStoreW(0, kStore));
        Cert c(store ? CertEnumCertificatesInStore(store.get(), nullptr) : nullptr);
        return c && CertDeleteCertificateFromStore(c.release()) ? 0 : 1;
    });
    EXPECT_EQ(codes, std::vector<int>{0});
    EXPECT_TRUE(Add(a.get(), ca, CERT_STORE_ADD_REPLACE_EXISTING));
    a.reset();
    EXPECT_EQ(CountCertificates(), 1);
}

TEST(SystemStoreConcurrency, AnOpenSeesWhatAnotherProcessChanged) {
    // This process keeps its copy of the store between opens; another process's add, property
    // and delete are all seen by the next open.
    EmptyStore();
    Store store(CertOpenSystemStoreW(0, kStore));
    ASSERT_NE(store.get(), nullptr);
    ASSERT_TRUE(Add(store.get(), LeafWithSerial(1), CERT_STORE_ADD_NEW));
    ASSERT_TRUE(Add(store.get(), LeafWithSerial(2), CERT_STORE_ADD_NEW));
    store.reset();
    ASSERT_EQ(CountCertificates(), 2);
    std::vector<int> codes = RunTogether(1, [](int) {
        Store s(CertOpenSystemStoreW(0, kStore));
        Cert first(s ? CertEnumCertificatesInStore(s.get(), nullptr) : nullptr);
        if (!first)
            return 1;
        CRYPT_DATA_BLOB name = {4, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("seen"))};
        Cert second(
            CertEnumCertificatesInStore(s.get(), CertDuplicateCertificateContext(first.get())));
        bool ok =
            CertSetCertificateContextProperty(first.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &name) &&
            second && CertDeleteCertificateFromStore(second.release()) &&
            Add(s.get(), LeafWithSerial(3), CERT_STORE_ADD_NEW);
        return ok ? 0 : 1;
    });
    ASSERT_EQ(codes, std::vector<int>{0});
    store.reset(CertOpenSystemStoreW(0, kStore));
    ASSERT_NE(store.get(), nullptr);
    std::vector<BYTE> serials;
    std::string name;
    for (PCCERT_CONTEXT c = nullptr;
         (c = CertEnumCertificatesInStore(store.get(), c)) != nullptr;) {
        serials.push_back(c->pCertInfo->SerialNumber.pbData[0]);
        char value[16] = {};
        DWORD size = sizeof value;
        if (CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, value, &size))
            name.assign(value, size);
    }
    store.reset();
    EXPECT_EQ(serials, (std::vector<BYTE>{1, 3}));
    EXPECT_EQ(name, "seen");
}

TEST(SystemStoreConcurrency, ALongWalkReachesEachCertificateOnceWhileTheStoreChanges) {
    // A walk reads the store a part at a time. Over more certificates than one part holds, with
    // the certificate in hand deleted now and then, another handle deleting one ahead and adding
    // one at the end, and lookups by serial number on the way: every certificate still in the
    // store is reached once, in store order, each as the one context a lookup gives too.
    constexpr int kCount = 250;
    EmptyStore();
    {
        Store fill(CertOpenSystemStoreW(0, kStore));
        ASSERT_NE(fill.get(), nullptr);
        for (int i = 0; i < kCount; ++i)
            ASSERT_TRUE(
                Add(fill.get(), LeafWithSerial(static_cast<unsigned char>(i)), CERT_STORE_ADD_NEW));
    }
    Store walk(CertOpenSystemStoreW(0, kStore));
    Store other(CertOpenSystemStoreW(0, kStore));
    ASSERT_NE(walk.get(), nullptr);
    ASSERT_NE(other.get(), nullptr);
    auto find = [](HCERTSTORE store, const CRYPT_INTEGER_BLOB& serial) {
        return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                          CERT_FIND_QUILL_SERIAL_NUMBER, &serial, nullptr);
    };
    const std::vector<unsigned char> ahead = LeafWithSerial(100);
    Cert aheadCert(CertCreateCertificateContext(X509_ASN_ENCODING, ahead.data(),
                                                static_cast<DWORD>(ahead.size())));
    ASSERT_TRUE(aheadCert);
    std::vector<int> seen, kept;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(walk.get(), c)) != nullptr;) {
        const int serial = c->pCertInfo->SerialNumber.pbData[0];
        seen.push_back(serial);
        Cert found(find(walk.get(), c->pCertInfo->SerialNumber));
        EXPECT_EQ(found.get(), c) << "serial " << serial;
        if (serial == 10) {
            ASSERT_TRUE(CertDeleteCertificateFromStore(
                find(other.get(), aheadCert->pCertInfo->SerialNumber)));
            ASSERT_TRUE(Add(other.get(), LeafWithSerial(kCount), CERT_STORE_ADD_NEW));
        }
        if (serial % 3 == 0)
            ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
        else
            kept.push_back(serial);
    }
    std::vector<int> want;
    for (int i = 0; i <= kCount; ++i)
        if (i != 100)
            want.push_back(i);
    EXPECT_EQ(seen, want);
    std::vector<int> after;
    Store again(CertOpenSystemStoreW(0, kStore));
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(again.get(), c)) != nullptr;)
        after.push_back(c->pCertInfo->SerialNumber.pbData[0]);
    EXPECT_EQ(after, kept);
    EmptyStore();
}

TEST(SystemStoreConcurrency, ProcessesOpeningANewDatabaseTogetherAllGetIn) {
    // The first use of a database switches it to WAL; processes doing that at once queue.
    constexpr int kRounds = 12;
    constexpr int kProcesses = 8;
    for (int round = 0; round < kRounds; ++round) {
        char dir[] = "/tmp/quillmark-first-use-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::vector<int> codes = RunTogether(kProcesses, [&](int p) {
            setenv("QUILLMARK_HOME", dir, 1);
            Store store(CertOpenSystemStoreW(0, kStore));
            BOOL ok = store && Add(store.get(), LeafWithSerial(static_cast<unsigned char>(p)),
                                   CERT_STORE_ADD_NEW);
            return ok ? 0 : 1;
        });
        std::system((std::string("rm -rf '") + dir + "'").c_str());
        ASSERT_EQ(codes, std::vector<int>(kProcesses, 0)) << "round " << round;
    }
}
#else
TEST(SystemStoreConcurrency, ParallelAddsAreAllKept) {
    GTEST_SKIP() << "a check of this layer's database; Wine keeps stores in its registry";
}
#endif

}  // namespace

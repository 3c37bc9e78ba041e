// Several processes adding to one system store at once lose nothing: every add is a transaction
// of its own in the user's database, and a store opened afterwards sees all of them.
#include <string>

#include "cert_fixtures.h"
#include "conformance.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
const WCHAR kStore[] = L"QuillTest_store_concurrent";

int CountCertificates() {
    HCERTSTORE store = CertOpenSystemStoreW(0, kStore);
    if (store == nullptr)
        return -1;
    int n = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
        ++n;
    CertCloseStore(store, 0);
    return n;
}

TEST(SystemStoreConcurrency, ParallelAddsAreAllKept) {
    constexpr int kProcesses = 4;
    constexpr int kAddsEach = 25;
    ASSERT_EQ(CountCertificates(), 0);
    pid_t children[kProcesses];
    for (int p = 0; p < kProcesses; ++p) {
        children[p] = fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            // Each child opens the store itself and adds one certificate at a time.
            int failures = 0;
            for (int i = 0; i < kAddsEach; ++i) {
                HCERTSTORE store = CertOpenSystemStoreW(0, kStore);
                if (store == nullptr ||
                    !CertAddEncodedCertificateToStore(
                        store, X509_ASN_ENCODING, fixtures::k_rsa_leaf_der,
                        sizeof fixtures::k_rsa_leaf_der, CERT_STORE_ADD_ALWAYS, nullptr))
                    ++failures;
                CertCloseStore(store, 0);
            }
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(CountCertificates(), kProcesses * kAddsEach);
}
#else
TEST(SystemStoreConcurrency, ParallelAddsAreAllKept) {
    GTEST_SKIP() << "a check of this layer's database; Wine keeps stores in its registry";
}
#endif

}  // namespace

// Shared by the conformance tests: which CryptoAPI is under test, and a private place to work in.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <stdlib.h>
#endif

#include "util/win32.h"

namespace conformance {

// True when the program runs under Wine, whose CryptoAPI is the reference on the Windows build.
inline bool UnderWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// True on the Linux build, where our own layer is under test.
inline bool OnPosixLayer() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

#ifndef _WIN32
// Every test program on the POSIX layer works in a fresh user database of its own, removed at exit,
// so programs running side by side never see each other's stores and containers.
struct FreshHome {
    std::string path;
    FreshHome() {
        char dir[] = "/tmp/quillmark-test-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            path = dir;
            setenv("QUILLMARK_HOME", dir, 1);
        }
    }
    ~FreshHome() {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
};
inline FreshHome g_freshHome;
#endif

}  // namespace conformance

// Skips a case that Wine's CryptoAPI cannot run, printing why.
#define SKIP_ON_WINE(reason)          \
    do {                              \
        if (conformance::UnderWine()) \
            GTEST_SKIP() << (reason); \
    } while (0)

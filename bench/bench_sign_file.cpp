// GetSignFile over a large file (1 GiB unless --mib N says otherwise) with RSA-2048/SHA-256 and
// SM2/SM3, beside `openssl dgst -sha256 -sign` and `openssl dgst -sm3 -sign` over the same file
// in the same run. Each side runs in a process of its own, three times (the best run counts), so
// its peak resident size is its own. Prints the rate ratio (target: at least 0.9) and the peak
// resident size of GetSignFile (target: at most 32 MiB).
#include "bench_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_signers.h"
#include "operations/implement_csp.h"

namespace {

// Compares file signing by GetSignFile and by the openssl command, one forked process per run.
// Ours and Openssl each hand their work to InChild, which forks, waits and fills a CRun; Best
// repeats that three times and merges the results. The signers and the data file are made in main
// before the first fork, so the children find them ready, and main removes the directory once all
// runs are over.
struct CRun {
    double seconds = 0;
    double peakMib = 0;
    bool ok = false;
};

// Runs body in a child process: its wall time (as the parent sees it) and its peak resident size.
template <class Body>
CRun InChild(Body&& body) {
    CRun run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // _exit skips the exit handlers and does not flush stdio buffers copied from the parent, which
    // would otherwise print pending output twice.
    if (pid == 0)
        _exit(body() ? 0 : 1);
    int status = 0;
    struct rusage usage;
    // wait4 reports the usage of this one child, whereas a total over all children would mix in
    // the peaks of earlier runs.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Linux gives ru_maxrss in KiB, so 32768 becomes 32 MiB.
    run.peakMib = double(usage.ru_maxrss) / 1024.0;
    // A child killed by a signal has no exit status and counts as failed.
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Keeps the shortest time but the highest peak, which may come from different runs: 2.0 s at 20
// MiB and 1.8 s at 24 MiB, then 1.9 s at 22 MiB, give 1.8 s and 24 MiB. One failed run fails the
// whole set.
CRun Best(CRun (*once)(const CSigner&, const std::string&), const CSigner& signer,
          const std::string& file) {
    CRun best;
    for (int i = 0; i < 3; ++i) {
        CRun run = once(signer, file);
        if (!run.ok)
            return run;
        // best.ok is still false on the first run, whose time must be taken although best.seconds
        // starts at 0.
        if (!best.ok || run.seconds < best.seconds)
            best.seconds = run.seconds;
        best.peakMib = std::max(best.peakMib, run.peakMib);
        best.ok = true;
    }
    return best;
}

CRun Ours(const CSigner& signer, const std::string& file) {
    return InChild([&] {
        auto csp = std::make_unique<CImplementCSP>();
        csp->SetCN(signer.serial.c_str());
        csp->SetHashAlgorithm(signer.hash);
        csp->SetSignFile(file.c_str());
        char* text = csp->GetSignFile();
        // Failure also comes back as text, so only a result starting with "UF" passes; anything
        // else is printed.
        const bool ok = text != nullptr && std::strncmp(text, "UF", 2) == 0;
        if (!ok)
            std::fprintf(stderr, "GetSignFile: %s\n", text != nullptr ? text : "(null)");
        std::free(text);
        return ok;
    });
}

CRun Openssl(const CSigner& signer, const std::string& file) {
    // Has to outlive the exec call, because args holds just a pointer into it.
    const std::string key = signer.files + "/" + signer.name + ".key";
    const bool sm2 = signer.name == "sm2";
    return InChild([&] {
        std::vector<const char*> args = {"openssl", "dgst", sm2 ? "-sm3" : "-sha256", "-sign",
                                         key.c_str()};
        if (sm2) {
            args.push_back("-sigopt");
            args.push_back("distid:1234567812345678");
        }
        // The file name comes last, after the options, as dgst expects.
        for (const char* a : {"-out", "/dev/null", file.c_str()})
            args.push_back(a);
        args.push_back(nullptr);
        execvp("openssl", const_cast<char* const*>(args.data()));
        // Reached only if openssl could not be started; otherwise its own exit status becomes the
        // child's.
        return false;
    });
}

bool WriteFile(const std::string& path, size_t mib) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    std::vector<unsigned char> block(1 << 20);
    // The i / 4093 term shifts the pattern, so the block does not simply repeat every 256 bytes.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i * 131 + i / 4093);
    bool ok = true;
    for (size_t i = 0; i < mib && ok; ++i) {
        // Makes neighbouring blocks differ; the value wraps, so block 256 equals block 0.
        block[0] = static_cast<unsigned char>(i);
        ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
    }
    // fclose comes first so that the file is closed even after a short write, and its result
    // counts because the last buffered bytes are written there.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = 1024;
    // Stops one short of the end, as --mib needs a value after it. Text that is not a number
    // yields 0, which is refused below.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::strtoul(argv[i + 1], nullptr, 10);
    const std::string home = UseFreshQuillmarkHome("signfile");
    if (home.empty() || mib == 0)
        return 1;
    const std::string work = home + "/pki";
    std::system(("mkdir -m 700 '" + work + "'").c_str());
    std::vector<CSigner> signers;
    const std::string file = home + "/data.bin";
    if (!AddSigner(work, "rsa", "rsa", "sha256", CALG_SHA_256, L"MY", &signers) ||
        !AddSigner(work, "sm2", "sm2", "sm3", 0x800F, L"ORVEN", &signers) ||
        !WriteFile(file, mib)) {
        std::fprintf(stderr, "cannot set up the signers and the file in %s\n", home.c_str());
        std::system(("rm -rf '" + home + "'").c_str());
        return 1;
    }
    // Decimal gigabytes: 1024 MiB is about 1.07 GB.
    const double gb = double(mib) * 1024 * 1024 / 1e9;
    for (const CSigner& s : signers) {
        const char* label = s.name == "rsa" ? "RSA/SHA-256" : "SM2/SM3";
        CRun ours = Best(Ours, s, file);
        CRun openssl = Best(Openssl, s, file);
        if (!ours.ok || !openssl.ok) {
            std::printf("%s: %s failed\n", label, ours.ok ? "openssl" : "GetSignFile");
            continue;
        }
        // Times are inverted to compare rates: 2.0 s for openssl against 2.5 s for ours is 0.80, a
        // miss.
        const double ratio = openssl.seconds / ours.seconds;
        std::printf(
            "GetSignFile %s, %zu MiB: %.3f GB/s, peak RSS %.1f MiB; openssl dgst: %.3f "
            "GB/s, peak RSS %.1f MiB\n",
            label, mib, gb / ours.seconds, ours.peakMib, gb / openssl.seconds, openssl.peakMib);
        std::printf("  rate / openssl's: %.2f  (target >= 0.90)%s\n", ratio,
                    ratio < 0.9 ? "  MISSED" : "");
        std::printf("  peak RSS: %.1f MiB  (target <= 32)%s\n", ours.peakMib,
                    ours.peakMib > 32 ? "  MISSED" : "");
    }
    std::system(("rm -rf '" + home + "'").c_str());
    return 0;
}

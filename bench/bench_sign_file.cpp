// GetSignFile over a large file (1 GiB unless --mib N says otherwise), RSA-2048 with SHA-256 and
// SM2 with SM3, beside `openssl dgst -sha256 -sign` and `openssl dgst -sm3 -sign` over the same
// file and beside the hash alone over data in memory (the most any signer of the file can reach):
// OpenSSL's, and for SM3 also the layer's own, which the module signs with; the limit is the
// faster of the two. Each round runs them all in turn, the order rotated; the operation and
// openssl each run in a new process of their own, timed from start to exit, with their peak
// resident size. Every signature, ours and openssl's, is verified against the file's digest.
#include "bench_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_checks.h"
#include "bench_compare.h"
#include "bench_signers.h"
#include "operations/implement_csp.h"
#include "sm3.h"
#include "sm3_digest.h"

namespace {

constexpr int kRounds = 5;

// The child: GetSignFile once; prints the result text's signature.
int SignChild(const char* serial, const char* hash, const char* file) {
    auto csp = std::make_unique<CImplementCSP>();
    csp->SetCN(serial);
    csp->SetHashAlgorithm(hash);
    csp->SetSignFile(file);
    char* text = csp->GetSignFile();
    const bool ok =
        text != nullptr && std::strncmp(text, "UF65001:", 8) == 0 && std::strlen(text) > 16;
    std::printf("%s\n", ok ? text + 16 : "");
    if (!ok)
        std::fprintf(stderr, "GetSignFile: %s\n", text != nullptr ? text : "(null)");
    std::free(text);
    return ok ? 0 : 1;
}

bool WriteFile(const std::string& path, size_t mib) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    std::vector<unsigned char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i * 131 + i / 4093);
    bool ok = true;
    for (size_t i = 0; i < mib && ok; ++i) {
        block[0] = static_cast<unsigned char>(i);
        block[1] = static_cast<unsigned char>(i >> 8);
        ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
    }
    return std::fclose(f) == 0 && ok;
}

// Seconds to hash mib MiB held in memory (one 1 MiB block hashed over and over).
double HashInMemory(const EVP_MD* md, size_t mib) {
    static std::vector<unsigned char> block(1 << 20, 0x5a);
    unsigned char digest[64];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const double start = bench::Now();
    bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    for (size_t i = 0; i < mib && ok; ++i)
        ok = EVP_DigestUpdate(ctx, block.data(), block.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &n) == 1;
    const double seconds = bench::Now() - start;
    EVP_MD_CTX_free(ctx);
    return ok ? seconds : -1;
}

struct Sides {
    bench::Comparison vsOpenssl;  // openssl's time / ours: how many times faster
    bench::Comparison vsMemory;  // the faster hash in memory / ours: the share of the limit reached
    std::vector<double> opensslMemory, ourMemory;  // each hash in memory (ours: SM3 only)
    double peakMib = 0, opensslPeakMib = 0;
};

Sides Measure(const CSigner& s, const std::string& file, size_t mib, EVP_PKEY* pub,
              const std::vector<unsigned char>& digest) {
    const bool sm2 = s.name == "sm2";
    const std::string key = s.files + "/" + s.name + ".key";
    const std::string sigFile = s.files + "/openssl.sig";
    Sides out;
    auto ours = [&]() -> double {
        bench::ChildRun run = bench::RunProcess("", {"--sign-child", s.serial, s.hash, file});
        std::string hex = run.output.substr(0, run.output.find('\n'));
        if (!run.ok || !bench::VerifyDigest(pub, digest, bench::SignatureBytes(hex, sm2)))
            return -1;
        out.peakMib = std::max(out.peakMib, run.peakMib);
        return run.seconds;
    };
    auto openssl = [&]() -> double {
        std::vector<std::string> args = {"dgst", sm2 ? "-sm3" : "-sha256", "-sign", key};
        if (sm2)
            args.insert(args.end(), {"-sigopt", std::string("distid:") + bench::kSm2Id});
        args.insert(args.end(), {"-out", sigFile, file});
        bench::ChildRun run = bench::RunProcess("openssl", args);
        std::vector<BYTE> sig = ReadWholeFile(sigFile);
        std::remove(sigFile.c_str());
        if (!run.ok ||
            !bench::VerifyDigest(pub, digest, std::vector<unsigned char>(sig.begin(), sig.end())))
            return -1;
        out.opensslPeakMib = std::max(out.opensslPeakMib, run.peakMib);
        return run.seconds;
    };
    auto memory = [&] { return HashInMemory(sm2 ? EVP_sm3() : EVP_sha256(), mib); };
    auto ourMemory = [&] { return HashInMemory(quill::posix::OurSm3(), mib); };
    const int count = sm2 ? 4 : 3;
    for (int round = 0; round < kRounds; ++round) {
        double t[4] = {0, 0, 0, 0};
        for (int k = 0; k < count; ++k) {
            const int side = (round + k) % count;
            t[side] = side == 0   ? ours()
                      : side == 1 ? openssl()
                      : side == 2 ? memory()
                                  : ourMemory();
            if (t[side] < 0) {
                const char* who = side == 0 ? "ours" : side == 1 ? "openssl" : "the hash";
                out.vsOpenssl.failure = out.vsMemory.failure = who;
                return out;
            }
        }
        const double limit = sm2 ? std::min(t[2], t[3]) : t[2];
        out.vsOpenssl.ours.push_back(t[1]);
        out.vsOpenssl.base.push_back(t[0]);
        out.vsOpenssl.ratio.push_back(t[1] / t[0]);
        out.vsMemory.ours.push_back(limit);
        out.vsMemory.base.push_back(t[0]);
        out.vsMemory.ratio.push_back(limit / t[0]);
        out.opensslMemory.push_back(t[2]);
        if (sm2)
            out.ourMemory.push_back(t[3]);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--sign-child") == 0)
        return SignChild(argv[2], argv[3], argv[4]);
    size_t mib = 1024;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::strtoul(argv[i + 1], nullptr, 10);
    const std::string home = UseFreshQuillmarkHome("signfile");
    if (home.empty() || mib == 0)
        return 1;
    bench::PrintLoad("bench_sign_file");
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
    int missed = 0;
    for (const CSigner& s : signers) {
        const std::string label = std::string(s.name == "rsa" ? "RSA-2048/SHA-256" : "SM2/SM3") +
                                  ", " + std::to_string(mib) + " MiB";
        EVP_PKEY* pub = bench::CertificateKey(s.files + "/" + s.name + ".pem");
        const std::vector<unsigned char> digest = bench::FileDigest(pub, file);
        if (pub == nullptr || digest.empty()) {
            std::printf("%s: cannot compute the file's digest\n", label.c_str());
            EVP_PKEY_free(pub);
            ++missed;
            continue;
        }
        Sides sides = Measure(s, file, mib, pub, digest);
        EVP_PKEY_free(pub);
        missed += !bench::Report("GetSignFile " + label + ", times faster than openssl dgst",
                                 sides.vsOpenssl, 1.15, false, "openssl", "ours");
        missed += !bench::Report("GetSignFile " + label + ", share of the in-memory hash rate",
                                 sides.vsMemory, 0.85, false, "hash", "ours");
        if (sides.vsOpenssl.ok()) {
            const double gb = double(mib) * 1048576 / 1e9;
            std::printf(
                "  rates: GetSignFile %.3f GB/s, openssl dgst %.3f GB/s, hash in memory: "
                "OpenSSL's %.3f GB/s",
                gb / bench::SpreadOf(sides.vsOpenssl.base).median,
                gb / bench::SpreadOf(sides.vsOpenssl.ours).median,
                gb / bench::SpreadOf(sides.opensslMemory).median);
            if (!sides.ourMemory.empty())
                std::printf(", ours (%s) %.3f GB/s, %.3fx OpenSSL's",
                            quill::posix::Sm3::Implementation(),
                            gb / bench::SpreadOf(sides.ourMemory).median,
                            bench::SpreadOf(sides.opensslMemory).median /
                                bench::SpreadOf(sides.ourMemory).median);
            std::printf(" (medians)\n");
            std::printf(
                "  peak RSS: GetSignFile %.1f MiB (goal <= 32: %s), openssl dgst %.1f MiB\n",
                sides.peakMib, sides.peakMib <= 32 ? "ok" : "MISSED", sides.opensslPeakMib);
            missed += sides.peakMib > 32;
        }
    }
    std::system(("rm -rf '" + home + "'").c_str());
    std::printf("bench_sign_file: %d goal(s) missed\n", missed);
    return 0;
}

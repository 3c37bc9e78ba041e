// What a new process pays for a large store: the user databases of 2, 1,000, 20,000 and 100,000
// certificates in "MY" (each with a key-provider property, the signer added last), and in each
// round, the two sides in turns, the order swapped:
//   - the first GetSignData (RSA-2048, SHA-256, a text of its own) of a new process at 100,000
//     certificates beside the same at 2: the call from main to its result, the process from its
//     start to its exit, and the peak resident size; the signature is verified;
//   - the first getCertList of a new process at 100,000 beside a new process that reads the same
//     rows with SQLite and OpenSSL alone and writes the same text (the two texts must be equal);
//   - adding 500 certificates one by one (as quillcert adds them) to "MY" at 20,000 beside the
//     same at 1,000: the time per add (the added certificates are deleted again, untimed).
// Every process is a new one of this program, so the figures are cold first calls.
#include "bench_support.h"

#include <openssl/sha.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_checks.h"
#include "bench_compare.h"
#include "bench_rows.h"
#include "bench_signers.h"
#include "engine/crypto_handles.h"
#include "operations/implement_csp.h"

namespace {

constexpr int kRounds = 7;
constexpr long kFillerBase = 0x20000000;  // the fillers' four serial bytes
constexpr long kAddedBase = 0x30000000;   // the certificates the add rounds add and delete
constexpr int kAdds = 500;

CCertTemplate& Filler(long base) {
    static CCertTemplate fillers(kFillerBase, {{"C", "CN"}, {"O", "Quill Bank"}, {"CN", "Bench"}});
    static CCertTemplate added(kAddedBase, {{"C", "CN"}, {"O", "Quill Bank"}, {"CN", "Added"}});
    return base == kFillerBase ? fillers : added;
}

// Adds count certificates of the template base, from serial base + first, to "MY", each with a
// key-provider property when withKey; the seconds it took, or -1.
double AddCertificates(long base, long first, long count, bool withKey) {
    CStoreHandle store(CertOpenSystemStoreW(0, L"MY"));
    const CRYPT_KEY_PROV_INFO info = ListedKeyProvInfo();
    const double start = bench::Now();
    for (long i = first; i < first + count; ++i) {
        const std::vector<unsigned char>& der = Filler(base).WithSerial(base + i);
        PCCERT_CONTEXT added = nullptr;
        if (!store || !CertAddEncodedCertificateToStore(
                          store.get(), X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                          CERT_STORE_ADD_USE_EXISTING, withKey ? &added : nullptr))
            return -1;
        CCertContext owned(added);
        if (withKey &&
            !CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
            return -1;
    }
    return bench::Now() - start;
}

// --setup N: N - 1 fillers, then the signer; prints its serial number and its files' folder.
int Setup(long n) {
    const char* home = std::getenv("QUILLMARK_HOME");
    const std::string work = std::string(home) + "/pki";
    std::vector<CSigner> signers;
    if (std::system(("mkdir -m 700 '" + work + "'").c_str()) != 0 ||
        AddCertificates(kFillerBase, 0, n - 1, true) < 0 ||
        !AddSigner(work, "rsa", "rsa", "sha256", CALG_SHA_256, L"MY", &signers))
        return 1;
    std::printf("serial=%s\n", signers[0].serial.c_str());
    return 0;
}

// --first-sign SERIAL TEXT: the process's first GetSignData; prints the call's time and the
// signature text.
int FirstSign(const char* serial, const char* data) {
    const double start = bench::Now();
    auto csp = std::make_unique<CImplementCSP>();
    csp->SetCN(serial);
    csp->SetHashAlgorithm("sha256");
    csp->SetSignData(data);
    char* text = csp->GetSignData();
    const double seconds = bench::Now() - start;
    const size_t dataLength = std::strlen(data);
    const bool ok = text != nullptr && std::strncmp(text, "UD65001:", 8) == 0 &&
                    std::strlen(text) > 24 + dataLength;
    std::printf("call=%.9f\nsig=%s\n", seconds, ok ? text + 24 + dataLength : "");
    std::free(text);
    return ok ? 0 : 1;
}

std::string Sha256Hex(const char* text, size_t size) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text), size, digest);
    std::string hex;
    char two[3];
    for (unsigned char b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// --first-list: the process's first getCertList; prints the call's time and the text's digest.
int FirstList() {
    const double start = bench::Now();
    auto csp = std::make_unique<CImplementCSP>();
    char* text = csp->getCertList();
    const double seconds = bench::Now() - start;
    if (text == nullptr)
        return 1;
    std::printf("call=%.9f\nlength=%zu\ntext=%s\n", seconds, std::strlen(text),
                Sha256Hex(text, std::strlen(text)).c_str());
    std::free(text);
    return 0;
}

// Whether a stored property blob (id, length, bytes; little-endian) holds property id.
bool HasProperty(const unsigned char* p, size_t size, uint32_t id) {
    auto u32 = [](const unsigned char* q) {
        return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
    };
    for (size_t at = 0; at + 8 <= size;) {
        const uint32_t n = u32(p + at + 4);
        if (u32(p + at) == id)
            return true;
        at += 8 + n;
    }
    return false;
}

// The serial number's content bytes and the subject Name (whole encoding) of a DER certificate,
// found with OpenSSL's DER header reader; the rest is left unread.
struct Fields {
    const unsigned char* serial = nullptr;
    long serialSize = 0;
    const unsigned char* subject = nullptr;
    long subjectSize = 0;
};

bool CertificateFields(const unsigned char* der, long size, Fields* f) {
    const unsigned char* p = der;
    const unsigned char* end = der + size;
    long length = 0;
    int tag = 0, cls = 0;
    auto header = [&](const unsigned char** at) {
        const unsigned char* start = p;
        const int rc = ASN1_get_object(&p, &length, &tag, &cls, end - p);
        if (at != nullptr)
            *at = start;
        return (rc & 0x80) == 0;
    };
    // Certificate, TBSCertificate: into both.
    if (!header(nullptr) || !header(nullptr))
        return false;
    const unsigned char* at = nullptr;
    if (!header(&at))
        return false;
    if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {  // [0] version
        p += length;
        if (!header(&at))
            return false;
    }
    if (tag != V_ASN1_INTEGER)
        return false;
    f->serial = p;
    f->serialSize = length;
    p += length;
    for (int skip = 0; skip < 3; ++skip) {  // signature, issuer, validity
        if (!header(nullptr))
            return false;
        p += length;
    }
    if (!header(&at))
        return false;
    f->subject = at;
    f->subjectSize = long(p - at) + length;
    return p + length <= end;
}

// --bare-list: the same text from the rows alone: SQLite, d2i_X509, the first common name and
// the serial number's bytes, for each certificate with a key-provider property (the certificate
// read only as far as its subject: a whole d2i_X509 costs far more than the listing needs).
int BareList() {
    const double start = bench::Now();
    const std::string path = std::string(std::getenv("QUILLMARK_HOME")) + "/user.db";
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (!OpenRows(path, "SELECT encoded, props FROM cert_store_certs WHERE store = ?1 ORDER BY id",
                  &db, &st))
        return 1;
    std::string text;
    for (const char* store : {"my", "orven"}) {
        sqlite3_bind_text(st, 1, store, -1, SQLITE_STATIC);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto* props = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
            if (!HasProperty(props, size_t(sqlite3_column_bytes(st, 1)),
                             CERT_KEY_PROV_INFO_PROP_ID))
                continue;
            const auto* der = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
            Fields f;
            if (!CertificateFields(der, sqlite3_column_bytes(st, 0), &f))
                continue;
            const unsigned char* p = f.subject;
            auto* subject = d2i_X509_NAME(nullptr, &p, f.subjectSize);
            const int cn =
                subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
            unsigned char* utf8 = nullptr;
            const int length =
                cn >= 0 ? ASN1_STRING_to_UTF8(
                              &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn)))
                        : -1;
            if (length >= 0)
                text.append("CN=").append(reinterpret_cast<char*>(utf8), size_t(length));
            OPENSSL_free(utf8);
            X509_NAME_free(subject);
            text += ',';
            static const char kHex[] = "0123456789abcdef";
            for (long i = 0; i < f.serialSize; ++i) {
                text += kHex[f.serial[i] >> 4];
                text += kHex[f.serial[i] & 15];
            }
            text += ';';
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    const double seconds = bench::Now() - start;
    std::printf("call=%.9f\nlength=%zu\ntext=%s\n", seconds, text.size(),
                Sha256Hex(text.data(), text.size()).c_str());
    return 0;
}

// --adds N: adds N certificates and deletes them again; prints the time per add.
int Adds(long n) {
    const double seconds = AddCertificates(kAddedBase, 0, n, false);
    CStoreHandle store(CertOpenSystemStoreW(0, L"MY"));
    for (long i = 0; i < n && store; ++i) {
        const std::vector<unsigned char>& der = Filler(kAddedBase).WithSerial(kAddedBase + i);
        CCertContext wanted(
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), DWORD(der.size())));
        PCCERT_CONTEXT found =
            wanted ? CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0,
                                                CERT_FIND_QUILL_SERIAL_NUMBER,
                                                &wanted.get()->pCertInfo->SerialNumber, nullptr)
                   : nullptr;
        if (found == nullptr || !CertDeleteCertificateFromStore(found))
            return 1;
    }
    if (seconds < 0)
        return 1;
    std::printf("add=%.9f\n", seconds / double(n));
    return 0;
}

struct Home {
    long size = 0;
    std::string dir, serial;
    std::string Env() const { return "QUILLMARK_HOME=" + dir; }
};

bool MakeHome(long size, Home* home) {
    home->size = size;
    home->dir = UseFreshQuillmarkHome(("first-" + std::to_string(size)).c_str());
    if (home->dir.empty())
        return false;
    bench::ChildRun run = bench::RunProcess("", {"--setup", std::to_string(size)}, {home->Env()});
    home->serial = run.output.substr(run.output.find('=') + 1);
    home->serial = home->serial.substr(0, home->serial.find('\n'));
    return run.ok && !home->serial.empty();
}

std::string Line(const std::string& output, const char* key) {
    const std::string k = std::string(key) + "=";
    const size_t at = output.find(k);
    if (at == std::string::npos)
        return "";
    const size_t end = output.find('\n', at);
    return output.substr(at + k.size(), end == std::string::npos ? end : end - at - k.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--setup") == 0)
        return Setup(std::atol(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "--first-sign") == 0)
        return FirstSign(argv[2], argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "--first-list") == 0)
        return FirstList();
    if (argc == 2 && std::strcmp(argv[1], "--bare-list") == 0)
        return BareList();
    if (argc == 3 && std::strcmp(argv[1], "--adds") == 0)
        return Adds(std::atol(argv[2]));

    long largeSize = 100000;  // --certs N for a quicker run
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--certs") == 0)
            largeSize = std::max(2L, std::atol(argv[i + 1]));
    bench::PrintLoad("bench_first_call");
    Home small, thousand, twenty, large;
    const double setupStart = bench::Now();
    if (!MakeHome(2, &small) || !MakeHome(1000, &thousand) || !MakeHome(20000, &twenty) ||
        !MakeHome(largeSize, &large)) {
        std::fprintf(stderr, "bench_first_call: cannot set up the stores\n");
        return 1;
    }
    std::printf("set up stores of 2, 1000, 20000 and %ld certificates in %.1f s\n", largeSize,
                bench::Now() - setupStart);
    const std::string n = std::to_string(largeSize);
    EVP_PKEY* smallKey = bench::CertificateKey(small.dir + "/pki/rsa.pem");
    EVP_PKEY* largeKey = bench::CertificateKey(large.dir + "/pki/rsa.pem");

    // The first signature: in the process (main to result) and from its start to its exit.
    bench::Comparison inCall, whole;
    std::vector<double> smallRss, largeRss;
    int call = 0;
    auto firstSign = [&](const Home& home, EVP_PKEY* key, std::vector<double>* rss,
                         double* processSeconds) -> double {
        const std::string data = "first call " + std::to_string(++call) + " of a new process";
        bench::ChildRun run =
            bench::RunProcess("", {"--first-sign", home.serial, data}, {home.Env()});
        if (!run.ok || !bench::VerifyData(key, EVP_sha256(),
                                          bench::SignatureBytes(Line(run.output, "sig"), false),
                                          data.data(), data.size()))
            return -1;
        rss->push_back(run.peakMib);
        *processSeconds = run.seconds;
        return bench::Field(run.output, "call");
    };
    double largeProcess = 0, smallProcess = 0;
    inCall = bench::Interleave(
        kRounds,
        [&] {
            const double t = firstSign(large, largeKey, &largeRss, &largeProcess);
            whole.ours.push_back(largeProcess);
            return t;
        },
        [&] {
            const double t = firstSign(small, smallKey, &smallRss, &smallProcess);
            whole.base.push_back(smallProcess);
            return t;
        });
    for (size_t i = 0; i < std::min(whole.ours.size(), whole.base.size()); ++i)
        whole.ratio.push_back(whole.ours[i] / whole.base[i]);
    whole.failure = inCall.failure;
    int missed = 0;
    missed += !bench::Report(
        "first GetSignData of a new process, " + n + " vs 2 certificates (main to result)", inCall,
        2.0, true, n.c_str(), "2");
    missed += !bench::Report("the same, the process from its start to its exit", whole, 2.0, true,
                             n.c_str(), "2");
    if (inCall.ok()) {
        const double extra = bench::SpreadOf(largeRss).median - bench::SpreadOf(smallRss).median;
        std::printf("  peak RSS: %.1f MiB at %s, %.1f MiB at 2: %+.1f MiB  goal <= +32: %s\n",
                    bench::SpreadOf(largeRss).median, n.c_str(), bench::SpreadOf(smallRss).median,
                    extra, extra <= 32 ? "ok" : "MISSED");
        missed += extra > 32;
    }

    // The first listing beside the bare read; the texts must be equal.
    std::string want;
    auto list = [&](const char* mode) -> double {
        bench::ChildRun run = bench::RunProcess("", {mode}, {large.Env()});
        const std::string text = Line(run.output, "text");
        if (!run.ok || text.empty() || Line(run.output, "length") == "0")
            return -1;
        if (want.empty())
            want = text;
        return text == want ? bench::Field(run.output, "call") : -1;
    };
    bench::Comparison listing = bench::Interleave(
        kRounds, [&] { return list("--first-list"); }, [&] { return list("--bare-list"); });
    missed +=
        !bench::Report("first getCertList of a new process at " + n +
                           " certificates vs a bare SQLite and OpenSSL read giving the same text",
                       listing, 2.0, true, "getCertList", "bare read");

    // Adds at 20,000 beside adds at 1,000.
    auto adds = [&](const Home& home) -> double {
        bench::ChildRun run =
            bench::RunProcess("", {"--adds", std::to_string(kAdds)}, {home.Env()});
        return run.ok ? bench::Field(run.output, "add") : -1;
    };
    bench::Comparison perAdd = bench::Interleave(
        kRounds, [&] { return adds(twenty); }, [&] { return adds(thousand); });
    missed += !bench::Report("time per add to MY, 20000 vs 1000 certificates", perAdd, 1.2, true,
                             "20000", "1000");
    bench::Comparison perAddLarge = bench::Interleave(
        kRounds, [&] { return adds(large); }, [&] { return adds(thousand); });
    std::printf("time per add to MY at %s certificates: %s (median of %zu rounds; no goal)\n",
                n.c_str(), bench::Duration(bench::SpreadOf(perAddLarge.ours).median).c_str(),
                perAddLarge.ours.size());

    EVP_PKEY_free(smallKey);
    EVP_PKEY_free(largeKey);
    for (const Home* h : {&small, &thousand, &twenty, &large})
        std::system(("rm -rf '" + h->dir + "'").c_str());
    std::printf("bench_first_call: %d goal(s) missed\n", missed);
    return 0;
}

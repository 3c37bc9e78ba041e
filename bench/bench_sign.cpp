// GetSignData of a 599,999-byte text (the most SignData takes) with RSA-2048 and SHA-256, as
// page script reaches it, in three ways side by side, in turns, the order swapped every round:
//   - through the module's NPAPI interface, driven directly by this program (the browser side of
//     quill_browser: SignData set as a string variant, SignData read back), beside bare
//     EVP_DigestSign over the same texts with the same key;
//   - through quillhost (a page script doing the same calls, timed inside the page), beside the
//     module driven directly.
// More figures say what limits those two: the module beside bare EVP_DigestSign plus the copies
// of the text that NPAPI itself asks for; quillhost without the first call of its new process,
// and in a second loop of the page (after the figure's) that keeps only each result's signature.
// Every call signs a text of its own; every signature is verified with OpenSSL (untimed).
#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_checks.h"
#include "bench_compare.h"
#include "bench_signers.h"
#include "browser/browser.h"

namespace {

namespace browser = quill::browser;

constexpr int kRounds = 7;
constexpr int kCalls = 20;  // signatures in one round of a side
constexpr size_t kSize = 599999;
const char kMime[] = "application/x-vnd-velt-quillmark-orven";

// The text of call n: its number in eight digits, then 'x' up to kSize bytes.
std::string Text(int n) {
    char head[16];
    std::snprintf(head, sizeof head, "%08d", n % 100000000);
    return std::string(head) + std::string(kSize - 8, 'x');
}

struct Signed {
    int first = 0;  // the number of the first text
    std::vector<std::string> signatures;
};

// The module, loaded once, with one plug-in object.
class CModule {
  public:
    bool Open(const std::string& serial) {
        if (!browser_.Load(QUILL_MODULE_PATH) || browser_.Start() != NPERR_NO_ERROR)
            return false;
        NPError error = NPERR_GENERIC_ERROR;
        instance_ = browser_.New(kMime, &error);
        object_ = instance_ != nullptr ? instance_->GetScriptableObject() : nullptr;
        return object_ != nullptr && Set("CN", serial) && Set("HashAlgorithm", "sha256");
    }
    ~CModule() {
        if (object_ != nullptr)
            browser::ReleaseObject(object_);
        if (instance_ != nullptr)
            browser_.Destroy(instance_);
    }
    bool Set(const char* name, const std::string& value) {
        browser::Variant v = browser::Variant::String(value);
        return browser_.SetProperty(instance_, object_, name, v.get());
    }
    // SignData set to text and read back: the signature text, or empty.
    std::string Sign(const std::string& text) {
        browser::Variant result;
        if (!Set("SignData", text) ||
            !browser_.GetProperty(instance_, object_, "SignData", &result))
            return "";
        const NPString& s = result.get().value.stringValue;
        const size_t head = 16 + text.size() + 8;  // "UD65001:", the length, the text, a length
        if (result.type() != NPVariantType_String || s.UTF8Length <= head ||
            std::strncmp(s.UTF8Characters, "UD65001:00599999", 16) != 0)
            return "";
        return std::string(s.UTF8Characters + head, s.UTF8Length - head);
    }

  private:
    browser::Browser browser_;
    browser::Instance* instance_ = nullptr;
    NPObject* object_ = nullptr;
};

// The signature of size bytes at data by bare EVP_DigestSign, as hexadecimal text, or empty.
std::string BareSignature(EVP_PKEY* key, const char* data, size_t size) {
    unsigned char sig[512];
    size_t length = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        bench::DigestInit(ctx, key, EVP_sha256(), true) &&
        EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(data), size) == 1;
    EVP_MD_CTX_free(ctx);
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (size_t b = 0; ok && b < length; ++b)
        hex += kHex[sig[b] >> 4], hex += kHex[sig[b] & 15];
    return hex;
}

bool AllVerify(EVP_PKEY* key, const Signed& s) {
    for (size_t i = 0; i < s.signatures.size(); ++i) {
        const std::string text = Text(s.first + int(i));
        if (!bench::VerifyData(key, EVP_sha256(), bench::SignatureBytes(s.signatures[i], false),
                               text.data(), text.size()))
            return false;
    }
    return !s.signatures.empty();
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    const std::string home = UseFreshQuillmarkHome("sign");
    if (home.empty())
        return 1;
    bench::PrintLoad("bench_sign");
    const std::string work = home + "/pki";
    std::system(("mkdir -m 700 '" + work + "'").c_str());
    std::vector<CSigner> signers;
    if (!AddSigner(work, "rsa", "rsa", "sha256", CALG_SHA_256, L"MY", &signers)) {
        std::fprintf(stderr, "cannot set up the signer in %s\n", home.c_str());
        return 1;
    }
    const CSigner& s = signers[0];
    EVP_PKEY* pub = bench::CertificateKey(work + "/rsa.pem");
    EVP_PKEY* key = bench::PrivateKey(work + "/rsa.key");
    CModule module;
    if (pub == nullptr || key == nullptr || !module.Open(s.serial)) {
        std::fprintf(stderr, "cannot load the module or the keys\n");
        return 1;
    }

    int next = 0;  // every call of every side signs a text of its own
    // One round of a side: its texts made first, then each signed by sign under the clock; the
    // time a call, or -1 when a signature does not verify.
    auto round = [&](const auto& sign) -> double {
        Signed out{next, {}};
        std::vector<std::string> texts;
        for (int i = 0; i < kCalls; ++i)
            texts.push_back(Text(next++));
        const double start = bench::Now();
        for (const std::string& t : texts)
            out.signatures.push_back(sign(t));
        const double seconds = bench::Now() - start;
        return AllVerify(pub, out) ? seconds / kCalls : -1;
    };
    auto direct = [&] { return round([&](const std::string& t) { return module.Sign(t); }); };
    auto bare = [&] {
        return round([&](const std::string& t) { return BareSignature(key, t.data(), t.size()); });
    };
    // The floor of the NPAPI figure: bare EVP_DigestSign plus what the interface itself asks for
    // beside the signature, done as plainly as it can be: the browser's copy of the page's string
    // into browser memory (freed after the call), the plug-in's copy of it into memory of its own
    // (kept from call to call), and the result, the text echoed and the signature, written into
    // new browser memory, read and freed. What the NPAPI figure has above this, the module adds.
    std::vector<char> field(kSize + 1);
    auto copies = [&] {
        return round([&](const std::string& t) -> std::string {
            {
                browser::Variant in = browser::Variant::String(t);
                const NPString& s = in.get().value.stringValue;
                std::memcpy(field.data(), s.UTF8Characters, s.UTF8Length);
            }
            const std::string hex = BareSignature(key, field.data(), t.size());
            char length[2][16];
            std::snprintf(length[0], sizeof length[0], "%08zu", t.size());
            std::snprintf(length[1], sizeof length[1], "%08zu", hex.size());
            const size_t head = 16 + t.size() + 8;
            auto* result = static_cast<char*>(browser::MemAlloc(uint32_t(head + hex.size() + 1)));
            if (result == nullptr)
                return {};  // no signature: the round does not verify
            std::memcpy(result, "UD65001:", 8);
            std::memcpy(result + 8, length[0], 8);
            std::memcpy(result + 16, field.data(), t.size());
            std::memcpy(result + 16 + t.size(), length[1], 8);
            std::memcpy(result + head, hex.c_str(), hex.size() + 1);
            std::string signature(result + head, hex.size());
            browser::MemFree(result);
            return signature;
        });
    };
    // quillhost: the page times its own calls (Date.now() counts milliseconds) and prints each
    // signature.
    const std::string page = home + "/bench_sign_page.js";
    // Per round: a call's time after the first of the process, and in the page's second loop of
    // as many calls, which keeps only each result's signature (the 600 KB result itself is
    // dropped, so its memory serves the next), after the figure's loop has ended.
    std::vector<double> laterCalls, droppedCalls;
    auto host = [&]() -> double {
        const int first = next;
        next += 2 * kCalls;
        FILE* f = std::fopen(page.c_str(), "w");
        if (f == nullptr)
            return -1;
        std::fprintf(f,
                     "var p = embed('%s');\n"
                     "p.CN = '%s'; p.HashAlgorithm = 'sha256';\n"
                     "var tail = 'x'; while (tail.length < %zu) tail += tail;\n"
                     "tail = tail.substring(0, %zu);\n"
                     "var texts = [];\n"
                     "for (var i = 0; i < %d; i++) {\n"
                     "  var n = String(%d + i); while (n.length < 8) n = '0' + n;\n"
                     "  texts.push(n + tail);\n"
                     "}\n"
                     "var out = [];\n"
                     "var start = Date.now();\n"
                     "var first = 0;\n"
                     "for (var i = 0; i < texts.length; i++) { p.SignData = texts[i]; "
                     "out.push(p.SignData); if (i == 0) first = Date.now() - start; }\n"
                     "var ms = Date.now() - start;\n"
                     "var more = [];\n"
                     "for (var i = 0; i < %d; i++) {\n"
                     "  var n = String(%d + i); while (n.length < 8) n = '0' + n;\n"
                     "  more.push(n + tail);\n"
                     "}\n"
                     "var sigs = [];\n"
                     "var again = Date.now();\n"
                     "for (var i = 0; i < more.length; i++) { p.SignData = more[i]; "
                     "sigs.push(p.SignData.substring(%zu)); }\n"
                     "var dropped = Date.now() - again;\n"
                     "print('ms=' + ms + ' first=' + first + ' dropped=' + dropped);\n"
                     "for (var i = 0; i < out.length; i++) print('sig=' + out[i].substring(%zu));\n"
                     "for (var i = 0; i < sigs.length; i++) print('sig=' + sigs[i]);\n",
                     kMime, s.serial.c_str(), kSize, kSize - 8, kCalls, first, kCalls,
                     first + kCalls, 16 + kSize + 8, 16 + kSize + 8);
        std::fclose(f);
        bench::ChildRun run = bench::RunProcess(QUILL_BINARY_DIR "/bin/quillhost",
                                                {"--module", QUILL_MODULE_PATH, page});
        Signed out{first, {}};
        for (size_t at = 0; (at = run.output.find("sig=", at)) != std::string::npos;) {
            const size_t end = run.output.find('\n', at);
            out.signatures.push_back(run.output.substr(at + 4, end - at - 4));
            at = end;
        }
        const double ms = bench::Field(run.output, "ms");
        const double firstMs = bench::Field(run.output, "first");
        const double droppedMs = bench::Field(run.output, "dropped");
        if (!run.ok || ms <= 0 || firstMs < 0 || droppedMs < 0 ||
            out.signatures.size() != size_t(2 * kCalls) || !AllVerify(pub, out))
            return -1;
        laterCalls.push_back((ms - firstMs) / 1e3 / (kCalls - 1));
        droppedCalls.push_back(droppedMs / 1e3 / kCalls);
        return ms / 1e3 / kCalls;
    };

    int missed = 0;
    missed += !bench::Report(
        "GetSignData 599,999 bytes RSA-2048/SHA-256 through the NPAPI interface vs bare "
        "EVP_DigestSign",
        bench::Interleave(kRounds, direct, bare), 1.05, true, "NPAPI", "EVP_DigestSign");
    bench::Explain(
        "  what limits it: the same vs bare EVP_DigestSign plus the copies of the text NPAPI asks "
        "for (page to browser memory, into the plug-in, the result back)",
        bench::Interleave(kRounds, direct, copies), "NPAPI", "EVP_DigestSign and copies");
    const bench::Comparison viaHost = bench::Interleave(kRounds, host, direct);
    missed += !bench::Report(
        "the same through quillhost (timed in the page) vs the module driven directly", viaHost,
        1.3, true, "quillhost", "NPAPI");
    // The same rounds, without the first call of each new quillhost process, and the page's
    // second loop.
    auto sameRounds = [&](const std::vector<double>& ours) {
        bench::Comparison c;
        c.failure = viaHost.failure;
        for (size_t i = 0; i < viaHost.base.size() && i < ours.size(); ++i) {
            c.ours.push_back(ours[i]);
            c.base.push_back(viaHost.base[i]);
            c.ratio.push_back(ours[i] / viaHost.base[i]);
        }
        return c;
    };
    bench::Explain(
        "  what limits it: the same rounds without the first call of each new quillhost process",
        sameRounds(laterCalls), "quillhost", "NPAPI");
    bench::Explain(
        "  and the same calls again in the page, each 600 KB result dropped once its signature is "
        "read (no new memory for it)",
        sameRounds(droppedCalls), "quillhost", "NPAPI");
    EVP_PKEY_free(pub);
    EVP_PKEY_free(key);
    std::system(("rm -rf '" + home + "'").c_str());
    std::printf("bench_sign: %d goal(s) missed\n", missed);
    return 0;
}

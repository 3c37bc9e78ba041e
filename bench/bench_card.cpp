// SignData with a smart card (one emulated card in a private PC/SC stack, reached through OpenSC
// as the vendor provider "Card Vendor"), beside the card's own C_Sign on a session that is already
// logged in: the same RSA PKCS#1 signature over the same SHA-256 DigestInfo, on the same module
// in the same process. The difference is what the plug-in adds to the card's own work: finding
// the certificate, the provider context, the PIN dialog (a minimal pinentry answering at once)
// and the login. Run beside a card by tests/cards/card_run.sh, which this program calls itself.
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "operations/implement_csp.h"

namespace {

CK_FUNCTION_LIST* g_opensc = nullptr;
std::string g_serialText;
const char kData[] = "Pay 25.00 to account 0042";

// The certificate's serial number as the plug-in's CN names it.
std::string SerialText(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr)
        return {};
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    std::string text;
    char two[3];
    for (int i = 0; i < serial->length; ++i) {
        std::snprintf(two, sizeof two, "%02x", serial->data[i]);
        text += two;
    }
    if (serial->length > 0 && (serial->data[0] & 0x80) != 0)
        text = "00" + text;
    X509_free(cert);
    return text;
}

void SignData(benchmark::State& state) {
    CImplementCSP csp;
    csp.SetCN(g_serialText.c_str());
    csp.SetHashAlgorithm("sha256");
    csp.SetSignData(kData);
    for (auto _ : state) {
        char* text = csp.GetSignData();
        bool ok = text != nullptr && std::strncmp(text, "UD", 2) == 0;
        std::free(text);
        if (!ok) {
            state.SkipWithError("SignData failed");
            break;
        }
    }
}

// The first slot with a card in it; false when there is none.
bool FirstCardSlot(CK_SLOT_ID* slot) {
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    if (g_opensc->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0)
        return false;
    *slot = slots[0];
    return true;
}

void BareSign(benchmark::State& state) {
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    const char* pin = std::getenv("CARD_PIN");
    if (!FirstCardSlot(&slot) ||
        g_opensc->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK ||
        g_opensc->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                          std::strlen(pin)) != CKR_OK) {
        state.SkipWithError("no session on the card");
        return;
    }
    CK_OBJECT_CLASS type = CKO_PRIVATE_KEY;
    CK_BYTE id[] = {0x00, 0x01};
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &type, sizeof type}, {CKA_ID, id, sizeof id}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    g_opensc->C_FindObjectsInit(session, query, 2);
    g_opensc->C_FindObjects(session, &key, 1, &found);
    g_opensc->C_FindObjectsFinal(session);
    // The DigestInfo of SHA-256, as the plug-in's provider hands it to the card.
    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                            0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                            0x01, 0x05, 0x00, 0x04, 0x20};
    for (auto _ : state) {
        std::vector<unsigned char> input(kPrefix, kPrefix + sizeof kPrefix);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(kData), sizeof kData - 1, digest);
        input.insert(input.end(), digest, digest + sizeof digest);
        CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
        unsigned char signature[512];
        CK_ULONG length = sizeof signature;
        if (found != 1 || g_opensc->C_SignInit(session, &mechanism, key) != CKR_OK ||
            g_opensc->C_Sign(session, input.data(), input.size(), signature, &length) != CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
    g_opensc->C_Logout(session);
    g_opensc->C_CloseSession(session);
}

// C_GetTokenInfo alone: what checking that a card is still the one in its slot costs.
void TokenInfo(benchmark::State& state) {
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info;
    if (!FirstCardSlot(&slot)) {
        state.SkipWithError("no card");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(g_opensc->C_GetTokenInfo(slot, &info));
}

void SlotInfo(benchmark::State& state) {
    CK_SLOT_ID slot = 0;
    CK_SLOT_INFO info;
    if (!FirstCardSlot(&slot)) {
        state.SkipWithError("no card");
        return;
    }
    CK_SESSION_HANDLE session = 0;
    g_opensc->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    CK_SESSION_INFO sessionInfo;
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_opensc->C_GetSlotInfo(slot, &info));
        if (state.range(0) == 1)
            benchmark::DoNotOptimize(g_opensc->C_GetSessionInfo(session, &sessionInfo));
    }
    g_opensc->C_CloseSession(session);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("CARD_SERIAL") == nullptr) {
        // Not beside a card yet: run again under the card stack.
        setenv("QUILLCERT", QUILL_BINARY_DIR "/bin/quillcert", 1);
        setenv("QUILL_CARDEMU", QUILL_BINARY_DIR "/bin/quill-cardemu", 1);
        std::vector<char*> args = {const_cast<char*>("bash"),
                                   const_cast<char*>(QUILL_SOURCE_DIR "/tests/cards/card_run.sh")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("bash", args.data());
        std::perror("bench_card: bash");
        return 1;
    }
    std::ifstream in(std::getenv("CARD_CERT"), std::ios::binary);
    std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    g_serialText = SerialText(der);
    setenv("QUILLMARK_PINENTRY", QUILL_BINARY_DIR "/bin/fake_pinentry", 1);
    setenv("QUILL_FAKE_PIN", std::getenv("CARD_PIN"), 1);

    CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, 0);
    g_opensc = modules != nullptr ? p11_kit_module_for_name(modules, "opensc-pkcs11") : nullptr;
    if (g_serialText.empty() || g_opensc == nullptr ||
        p11_kit_module_initialize(g_opensc) != CKR_OK) {
        std::fprintf(stderr, "bench_card: no card certificate or no OpenSC module\n");
        return 1;
    }

    const std::string bare = "C_Sign (logged in)", ours = "SignData (page)";
    benchmark::RegisterBenchmark(bare.c_str(), BareSign)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(ours.c_str(), SignData)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("C_GetTokenInfo", TokenInfo)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("C_GetSlotInfo", SlotInfo)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond);
    auto t = RunRegistered(&argc, argv);
    if (t.count(ours) != 0 && t.count(bare) != 0)
        std::printf("%s - %s: %.2f ms (goal: at most 2.00 ms)\n", ours.c_str(), bare.c_str(),
                    t[ours] - t[bare]);
    p11_kit_module_finalize(g_opensc);
    p11_kit_modules_release(modules);
    return 0;
}

// Vendor providers over PKCS#11 modules: contexts, the vendor parameters, the token's keys.
// OpenSSL first: wincrypt.h defines X509_NAME and friends as structure-type macros.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <openssl/x509.h>
#include "provider_pkcs11.h"

#include <p11-kit/uri.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "quill_hex.h"
#include "pinentry.h"
#include "crypt_keys.h"
#include "provider_soft.h"
#include "quill_ids.h"

namespace quill::posix {
namespace {

// Provider URIs name tokens and their module.
constexpr auto kUriKinds =
    static_cast<P11KitUriType>(P11_KIT_URI_FOR_TOKEN | P11_KIT_URI_FOR_MODULE);

// Vendor parameters; their numbers are the vendor CSPs'.
constexpr DWORD kKeyCount = ids::kPpKeyCount;
constexpr DWORD kKeySerial = ids::kPpKeySerial;
constexpr DWORD kCertCount = ids::kPpCertCount;
constexpr DWORD kChangePin = ids::kPpChangePin;
constexpr DWORD kSerialByCertSerial = ids::kPpSerialByCertSerial;

constexpr DWORD kImplRemovable = 8;  // CRYPT_IMPL_REMOVABLE
// Bounds on what a module hands back: objects per search, bytes per attribute.
constexpr size_t kMaxObjects = 1 << 16;
constexpr size_t kMaxAttribute = 1 << 20;
// CKA_ID values as containers: "SERIAL/ID/CERT" stays within Windows' 259 characters.
constexpr size_t kMaxIdBytes = 116;
// How long a card whose call failed for no stated reason may take to show that it was pulled:
// the stack notices a card gone only when pcscd next polls its reader.
constexpr auto kRemovalWindow = std::chrono::milliseconds(1000);
constexpr auto kRemovalPoll = std::chrono::milliseconds(20);

struct UriFree {
    void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

using Token = SlotToken;

// A blank-padded CK_TOKEN_INFO field as text, trailing blanks removed.
std::string Field(const CK_UTF8CHAR* field, size_t size) {
    while (size > 0 && (field[size - 1] == ' ' || field[size - 1] == '\0'))
        --size;
    return std::string(reinterpret_cast<const char*>(field), size);
}

std::string SerialOf(const CK_TOKEN_INFO& info) {
    return Field(info.serialNumber, sizeof info.serialNumber);
}

std::string Hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (BYTE b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

bool FromHex(const std::string& text, Bytes* out) {
    if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > kMaxIdBytes)
        return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<BYTE>(hi * 16 + lo));
    }
    return true;
}

// Container names: "SERIAL/ID/CERT", the key with CKA_ID ID (hexadecimal) on the token with
// serial number SERIAL, beside the certificate whose SHA-1 begins with the 4 bytes CERT: cards of
// one kind carry the same key ids, and some (emulated ones) even the same serial number, yet each
// name leads to one certificate's key. "SERIAL/ID" and "ID" alone (the key on the first token
// present that has it) are read too.
struct Container {
    std::string serial;
    Bytes id;
    std::string cert;  // empty: any certificate with that id
};

std::string CertTag(const Bytes& der) {
    BYTE digest[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), digest);
    return Hex(Bytes(digest, digest + 4));
}

std::string ContainerOf(const std::string& serial, const Bytes& id, const Bytes& certificate) {
    return serial + "/" + Hex(id) + "/" + CertTag(certificate);
}

bool ParseContainer(const std::string& name, Container* out) {
    *out = Container();
    std::string rest = name;
    size_t slash = rest.rfind('/');
    size_t before =
        slash == std::string::npos || slash == 0 ? std::string::npos : rest.rfind('/', slash - 1);
    if (before != std::string::npos) {
        out->cert = rest.substr(slash + 1);
        Bytes tag;
        if (out->cert.size() != 8 || !FromHex(out->cert, &tag))
            return false;
        for (char& c : out->cert)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rest = rest.substr(0, slash);
        slash = before;
    }
    if (slash != std::string::npos) {
        out->serial = rest.substr(0, slash);
        if (out->serial.empty() || out->serial.size() > sizeof(CK_TOKEN_INFO{}.serialNumber))
            return false;
        rest = rest.substr(slash + 1);
    }
    return FromHex(rest, &out->id);
}

// The two-call protocol for answers of the vendor parameters.
DWORD CopyOut(const void* value, size_t size, BYTE* out, DWORD* outSize) {
    DWORD available = *outSize;
    *outSize = static_cast<DWORD>(size);
    if (out == nullptr)
        return ERROR_SUCCESS;
    if (available < size)
        return ERROR_MORE_DATA;
    std::memcpy(out, value, size);
    return ERROR_SUCCESS;
}

std::unique_ptr<X509, X509Free> ParseCertificate(const Bytes& der) {
    const unsigned char* p = der.data();
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The serial number text of a DER certificate as listings write it: the INTEGER's content bytes,
// most significant first, two lower-case digits each. "" when it does not parse.
std::string SerialText(const Bytes& der) {
    std::unique_ptr<X509, X509Free> cert = ParseCertificate(der);
    if (!cert)
        return {};
    unsigned char* encoded = nullptr;
    int size = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &encoded);
    std::string text;
    if (size > 2) {
        size_t header = encoded[1] < 0x80 ? 2 : 2 + (encoded[1] & 0x7F);
        if (header < static_cast<size_t>(size))
            text = Hex(Bytes(encoded + header, encoded + size));
    }
    OPENSSL_free(encoded);
    return text;
}

// An RSA number as the module gives it (big-endian, perhaps with leading zeros), as a BIGNUM.
struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
std::unique_ptr<BIGNUM, BnFree> Number(const Bytes& bytes) {
    return std::unique_ptr<BIGNUM, BnFree>(
        BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Whether an RSA public key has the modulus and exponent given.
bool SameRsaKey(EVP_PKEY* key, const Bytes& modulus, const Bytes& exponent) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    bool same =
        EVP_PKEY_get_bn_param(key, "n", &n) == 1 && EVP_PKEY_get_bn_param(key, "e", &e) == 1;
    auto m = Number(modulus), x = Number(exponent);
    same = same && m && x && BN_cmp(n, m.get()) == 0 && BN_cmp(e, x.get()) == 0;
    BN_free(n);
    BN_free(e);
    return same;
}

// Whether signature (big-endian, as the module gives it) is key's PKCS#1 v1.5 signature over
// input (a DigestInfo, or the bare hash under CRYPT_NOHASHOID).
bool VerifiesPkcs1(EVP_PKEY* key, const Bytes& input, const Bytes& signature) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), input.data(),
                           input.size()) == 1;
}

// The DigestInfo prefixes of PKCS#1 v1.5 signatures.
bool DigestInfo(ALG_ID algId, const Bytes& digest, DWORD flags, Bytes* out) {
    static const BYTE kMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    static const BYTE kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    static const BYTE kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    out->clear();
    if ((flags & CRYPT_NOHASHOID) == 0) {
        switch (algId) {
            case CALG_MD5:
                out->assign(kMd5, kMd5 + sizeof kMd5);
                break;
            case CALG_SHA1:
                out->assign(kSha1, kSha1 + sizeof kSha1);
                break;
            case CALG_SHA_256:
                out->assign(kSha256, kSha256 + sizeof kSha256);
                break;
            default:
                return false;
        }
    }
    out->insert(out->end(), digest.begin(), digest.end());
    return true;
}

std::string KeyName(const Token& token) {
    std::string label = Field(token.info.label, sizeof token.info.label);
    return "\"" + label + "\" (" + SerialOf(token.info) + ")";
}

bool Removed(CK_RV rv) {
    return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED ||
           rv == CKR_DEVICE_REMOVED || rv == CKR_SLOT_ID_INVALID ||
           rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

// The user's PIN for a token: none for a token with its own PIN pad, else from pinentry. A token
// whose PIN is locked is refused without asking; the dialog warns when few tries are left.
DWORD AskUserPin(const Token& token, const std::string& description, bool repeat,
                 const char* prompt, Secret* pin, bool* pinPad) {
    if ((token.info.flags & CKF_USER_PIN_LOCKED) != 0)
        return SCARD_W_CHV_BLOCKED;
    *pinPad = (token.info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    if (*pinPad)
        return ERROR_SUCCESS;
    PinPrompt request;
    request.title = "USB key";
    request.description = description;
    request.prompt = prompt;
    request.repeat = repeat;
    if ((token.info.flags & CKF_USER_PIN_FINAL_TRY) != 0)
        request.error = "Last try: one more wrong PIN locks this USB key.";
    else if ((token.info.flags & CKF_USER_PIN_COUNT_LOW) != 0)
        request.error = "A wrong PIN was entered before; few tries are left.";
    return AskPin(request, pin);
}

// A key pair on a token, as its certificate shows it.
class Pkcs11Key final : public CspKey {
  public:
    Pkcs11Key(Pkey key, Bytes certificate)
        : key_(std::move(key)), certificate_(std::move(certificate)) {}

    DWORD Export(DWORD blobType, DWORD flags, Bytes* blob) override {
        if (flags != 0)
            return NTE_BAD_FLAGS;
        if (blobType == PRIVATEKEYBLOB)
            return NTE_BAD_KEY_STATE;  // a token's private key never leaves it
        if (blobType != PUBLICKEYBLOB)
            return NTE_BAD_TYPE;
        return RsaAlgorithm().ExportBlob(key_.get(), CALG_RSA_KEYX, blobType, blob);
    }

    DWORD GetParam(DWORD param, Bytes* value) override {
        switch (param) {
            case KP_ALGID:
                return DwordParam(CALG_RSA_KEYX, value);
            case KP_KEYLEN:
            case KP_BLOCKLEN:
                return DwordParam(static_cast<DWORD>(EVP_PKEY_get_bits(key_.get())), value);
            case KP_PERMISSIONS:
                return DwordParam(0x3B, value);  // no CRYPT_EXPORT
            case KP_CERTIFICATE:
                *value = certificate_;
                return ERROR_SUCCESS;
            default:
                return NTE_BAD_TYPE;
        }
    }

    DWORD SetParam(DWORD, const BYTE*, DWORD) override { return NTE_NOT_SUPPORTED; }
    EVP_PKEY* PublicKey() override { return key_.get(); }

  private:
    Pkey key_;
    Bytes certificate_;
};

// The provider: its module, and what it keeps of each token between calls. A token keeps the
// slot it was last seen in (checked with one C_GetTokenInfo before use, so only a token that
// moved costs a rescan of the readers) and one read-only session, whose login, once made with
// the PIN the user gave, lasts as PKCS#11 lets it: until the card is pulled, its PIN changed, or
// the process ends. The PIN itself is never kept.
class Pkcs11Provider final : public CspProvider {
  public:
    explicit Pkcs11Provider(VendorProviderConfig config) : config_(std::move(config)) {
        if (!config_.uri.empty()) {
            uri_.reset(p11_kit_uri_new());
            if (uri_ &&
                p11_kit_uri_parse(config_.uri.c_str(), kUriKinds, uri_.get()) != P11_KIT_URI_OK)
                uri_.reset();
        }
    }

    const char* Name() const override { return config_.name.c_str(); }
    DWORD Type() const override { return PROV_RSA_FULL; }
    DWORD ImplType() const override { return CRYPT_IMPL_HARDWARE | kImplRemovable; }
    DWORD Version() const override { return 0x200; }
    DWORD Acquire(const std::string& name, DWORD flags,
                  std::shared_ptr<CspContext>* context) override;

    DWORD Module(Pkcs11Calls** calls) const { return LoadPkcs11Module(config_.module, calls); }

    // The slots with an initialized token of this provider, in slot order.
    DWORD Tokens(Pkcs11Calls& m, std::vector<Token>* tokens) {
        tokens->clear();
        std::vector<Token> present;
        CK_RV rv = m.Tokens(&present);
        if (rv != CKR_OK)
            return ErrorOfCkr(rv);
        for (Token& token : present) {
            if ((token.info.flags & CKF_TOKEN_INITIALIZED) == 0)
                continue;
            if (uri_ != nullptr && p11_kit_uri_match_token_info(uri_.get(), &token.info) != 1)
                continue;
            tokens->push_back(token);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // What is kept of a slot goes with its token: another token there starts afresh.
        for (auto it = kept_.begin(); it != kept_.end();) {
            auto present = std::find_if(tokens->begin(), tokens->end(), [&](const Token& t) {
                return t.slot == it->first && SerialOf(t.info) == SerialOf(it->second.info);
            });
            it = present == tokens->end() ? kept_.erase(it) : std::next(it);
        }
        for (const Token& t : *tokens)
            kept_[t.slot].info = t.info;
        return ERROR_SUCCESS;
    }

    // Key number n (from 1) of this provider now; SCARD_E_NO_SMARTCARD when there is none.
    DWORD TokenOfKey(Pkcs11Calls& m, DWORD n, Token* token) {
        std::vector<Token> tokens;
        DWORD listed = Tokens(m, &tokens);
        if (listed != ERROR_SUCCESS)
            return listed;
        if (n == 0 || n > tokens.size())
            return SCARD_E_NO_SMARTCARD;
        *token = tokens[n - 1];
        return ERROR_SUCCESS;
    }

    // The token with that serial number now (the first, when tokens share one);
    // SCARD_E_NO_SMARTCARD when none is present.
    DWORD TokenOfSerial(Pkcs11Calls& m, const std::string& serial, Token* token) {
        std::vector<CK_SLOT_ID> seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [slot, kept] : kept_)
                if (SerialOf(kept.info) == serial)
                    seen.push_back(slot);
        }
        for (CK_SLOT_ID slot : seen) {
            Token t{slot, {}};
            if (TokenInSlot(m, t, false, serial, token) == ERROR_SUCCESS)
                return ERROR_SUCCESS;
        }
        std::vector<Token> tokens;
        DWORD listed = Tokens(m, &tokens);
        if (listed != ERROR_SUCCESS)
            return listed;
        for (const Token& t : tokens) {
            if (SerialOf(t.info) == serial) {
                *token = t;
                return ERROR_SUCCESS;
            }
        }
        return SCARD_E_NO_SMARTCARD;
    }

    // The token with that serial number in that slot, SCARD_W_REMOVED_CARD when it is gone. One
    // with a kept session is taken as it was last seen unless `fresh` asks for its information
    // now (its PIN's state, before a dialog): PC/SC ends the card's connection, and so the
    // module's session, when the card leaves its reader, so a kept session reaches no other card.
    DWORD TokenInSlot(Pkcs11Calls& m, const Token& where, bool fresh, const std::string& serial,
                      Token* token) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = kept_.find(where.slot);
            if (!fresh && it != kept_.end() && it->second.session != 0 &&
                SerialOf(it->second.info) == serial) {
                token->slot = where.slot;
                token->info = it->second.info;
                return ERROR_SUCCESS;
            }
        }
        CK_TOKEN_INFO info;
        if (m.TokenInfo(where.slot, &info) != CKR_OK || SerialOf(info) != serial)
            return SCARD_W_REMOVED_CARD;
        token->slot = where.slot;
        token->info = info;
        std::lock_guard<std::mutex> lock(mutex_);
        Kept& kept = kept_[where.slot];
        if (SerialOf(kept.info) != serial)
            kept = Kept();
        kept.info = info;
        return ERROR_SUCCESS;
    }

    // The token's kept read-only session, opened when it has none.
    CK_RV Session(Pkcs11Calls& m, const Token& token, CK_SESSION_HANDLE* session) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Kept* kept = Find(token);
            if (kept != nullptr && kept->session != 0) {
                *session = kept->session;
                return CKR_OK;
            }
        }
        CK_RV rv = m.OpenSession(token.slot, CKF_SERIAL_SESSION, session);
        if (rv != CKR_OK)
            return rv;
        std::lock_guard<std::mutex> lock(mutex_);
        Kept* kept = Find(token);
        if (kept != nullptr && kept->session != 0) {
            // Another thread opened one meanwhile: keep that one.
            m.CloseSession(*session);
            *session = kept->session;
            return CKR_OK;
        }
        Kept& made = kept_[token.slot];
        made.info = token.info;
        made.session = *session;
        made.loggedIn = false;
        return CKR_OK;
    }

    // Whether the token's kept session is logged in, as far as this process made it so.
    bool LoggedIn(const Token& token) {
        std::lock_guard<std::mutex> lock(mutex_);
        Kept* kept = Find(token);
        return kept != nullptr && kept->loggedIn;
    }
    void SetLoggedIn(const Token& token, bool in) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Kept* kept = Find(token))
            kept->loggedIn = in;
    }

    // Forgets a token's kept session (it failed, or the card went), so the next use opens one.
    void Forget(const Token& token, CK_SESSION_HANDLE session) {
        std::lock_guard<std::mutex> lock(mutex_);
        Kept* kept = Find(token);
        if (kept != nullptr && kept->session == session) {
            kept->session = 0;
            kept->loggedIn = false;
        }
    }

    // The error for a call on a token that failed with rv. A module that answers a general
    // failure for a card that is being pulled (OpenSC, until pcscd next polls the reader) is
    // watched a moment, so that such calls say the key was removed.
    DWORD CardError(Pkcs11Calls& m, const Token& token, CK_SESSION_HANDLE session, CK_RV rv) {
        if (rv == CKR_GENERAL_ERROR || rv == CKR_DEVICE_ERROR || rv == CKR_FUNCTION_FAILED) {
            auto end = std::chrono::steady_clock::now() + kRemovalWindow;
            for (;;) {
                CK_SLOT_INFO info;
                CK_RV now = m.SlotInfo(token.slot, &info);
                if (now == kCkrTimedOut)
                    break;
                if (Removed(now) || (now == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) == 0)) {
                    rv = CKR_DEVICE_REMOVED;
                    break;
                }
                if (std::chrono::steady_clock::now() >= end)
                    break;
                std::this_thread::sleep_for(kRemovalPoll);
            }
        }
        if (Removed(rv) || rv == kCkrTimedOut)
            Forget(token, session);
        return ErrorOfCkr(rv);
    }

  private:
    struct Kept {
        CK_TOKEN_INFO info{};           // as last read
        CK_SESSION_HANDLE session = 0;  // 0: none open
        bool loggedIn = false;          // by this process, with the user's PIN
    };

    VendorProviderConfig config_;
    std::unique_ptr<P11KitUri, UriFree> uri_;
    std::mutex mutex_;
    std::map<CK_SLOT_ID, Kept> kept_;

    // What is kept for the token in its slot, or nullptr; with the mutex held.
    Kept* Find(const Token& token) {
        auto it = kept_.find(token.slot);
        return it != kept_.end() && SerialOf(it->second.info) == SerialOf(token.info) ? &it->second
                                                                                      : nullptr;
    }
};

class Pkcs11Context final : public CspContext {
  public:
    Pkcs11Context(Pkcs11Provider& provider, Pkcs11Calls& m, DWORD flags)
        : provider_(provider), m_(m), flags_(flags) {}

    // Finds the token holding the container's certificate: on the token the name gives (the one
    // last seen with that serial number first, then any other with it), or the first one present
    // that has a certificate with its CKA_ID.
    DWORD Open(const std::string& name) {
        Container wanted;
        if (!ParseContainer(name, &wanted))
            return NTE_BAD_KEYSET;
        id_ = wanted.id;
        std::vector<Token> tokens;
        if (!wanted.serial.empty()) {
            Token token;
            DWORD found = provider_.TokenOfSerial(m_, wanted.serial, &token);
            if (found != ERROR_SUCCESS)
                return found;
            DWORD opened = OpenOn(token, wanted);
            if (opened != static_cast<DWORD>(NTE_BAD_KEYSET))
                return opened;
            DWORD listed = provider_.Tokens(m_, &tokens);
            if (listed != ERROR_SUCCESS)
                return listed;
            for (const Token& other : tokens)
                if (SerialOf(other.info) == wanted.serial && other.slot != token.slot &&
                    OpenOn(other, wanted) == ERROR_SUCCESS)
                    return ERROR_SUCCESS;
            return NTE_BAD_KEYSET;
        }
        DWORD listed = provider_.Tokens(m_, &tokens);
        if (listed != ERROR_SUCCESS)
            return listed;
        if (tokens.empty())
            return SCARD_E_NO_SMARTCARD;
        for (const Token& token : tokens)
            if (OpenOn(token, wanted) == ERROR_SUCCESS)
                return ERROR_SUCCESS;
        return NTE_BAD_KEYSET;
    }

    // Takes the container's certificate on that token: ERROR_SUCCESS, NTE_BAD_KEYSET when the
    // token has none, or the card's error.
    DWORD OpenOn(const Token& token, const Container& wanted) {
        CK_SESSION_HANDLE session = 0;
        std::vector<Pkcs11Calls::Row> certs;
        CK_RV rv = provider_.Session(m_, token, &session);
        if (rv == CKR_OK)
            rv = m_.FindWith(session, CKO_CERTIFICATE, &wanted.id, {CKA_VALUE}, kMaxObjects,
                             kMaxAttribute, &certs);
        for (size_t i = 0; rv == CKR_OK && i < certs.size(); ++i) {
            AttributeValue& der = certs[i].values[0];
            if (der.empty() || (!wanted.cert.empty() && CertTag(der) != wanted.cert))
                continue;
            certificate_ = std::move(der);
            token_ = token;
            container_ = ContainerOf(SerialOf(token.info), wanted.id, certificate_);
            return ERROR_SUCCESS;
        }
        if (rv != CKR_OK && !wanted.serial.empty())
            return provider_.CardError(m_, token, session, rv);
        return NTE_BAD_KEYSET;
    }

    std::string ContainerName() const override { return container_; }

    DWORD EnumContainers(std::vector<std::string>* names) override {
        names->clear();
        return ForEachCertificate(
            [names](const Token& token, const AttributeValue& id, const AttributeValue& der) {
                if (id.empty() || id.size() > kMaxIdBytes || der.empty())
                    return false;
                std::string name = ContainerOf(SerialOf(token.info), id, der);
                if (std::find(names->begin(), names->end(), name) == names->end())
                    names->push_back(name);
                return false;
            });
    }

    // Calls visit(token, CKA_ID, CKA_VALUE) for each certificate object of each present token,
    // read without login, until it answers true. ERROR_SUCCESS unless the tokens cannot be listed.
    template <typename Visit>
    DWORD ForEachCertificate(Visit visit) {
        std::vector<Token> tokens;
        DWORD listed = provider_.Tokens(m_, &tokens);
        if (listed != ERROR_SUCCESS)
            return listed;
        for (const Token& token : tokens) {
            CK_SESSION_HANDLE session = 0;
            std::vector<Pkcs11Calls::Row> certs;
            if (provider_.Session(m_, token, &session) != CKR_OK ||
                m_.FindWith(session, CKO_CERTIFICATE, nullptr, {CKA_ID, CKA_VALUE}, kMaxObjects,
                            kMaxAttribute, &certs) != CKR_OK)
                continue;
            for (const Pkcs11Calls::Row& cert : certs)
                if (visit(token, cert.values[0], cert.values[1]))
                    return ERROR_SUCCESS;
        }
        return ERROR_SUCCESS;
    }

    DWORD GetExtraParam(DWORD param, BYTE* data, DWORD* size, DWORD flags) override {
        switch (param) {
            case kKeyCount: {
                std::vector<Token> tokens;
                DWORD listed = provider_.Tokens(m_, &tokens);
                if (listed != ERROR_SUCCESS)
                    return listed;
                DWORD count = static_cast<DWORD>(tokens.size());
                return CopyOut(&count, sizeof count, data, size);
            }
            case kKeySerial: {
                Token token;
                DWORD found = provider_.TokenOfKey(m_, flags, &token);
                if (found != ERROR_SUCCESS)
                    return found;
                std::string serial = SerialOf(token.info);
                return CopyOut(serial.c_str(), serial.size() + 1, data, size);
            }
            case kCertCount: {
                Token token;
                DWORD found = provider_.TokenOfKey(m_, flags, &token);
                if (found != ERROR_SUCCESS)
                    return found;
                CK_SESSION_HANDLE session = 0;
                std::vector<CK_OBJECT_HANDLE> certs;
                CK_RV rv = provider_.Session(m_, token, &session);
                if (rv == CKR_OK)
                    rv = m_.Find(session, CKO_CERTIFICATE, nullptr, kMaxObjects, &certs);
                if (rv != CKR_OK)
                    return provider_.CardError(m_, token, session, rv);
                DWORD count = static_cast<DWORD>(certs.size());
                return CopyOut(&count, sizeof count, data, size);
            }
            case kSerialByCertSerial:
                return SerialByCertSerial(data, size, flags);
            default:
                return NTE_BAD_TYPE;
        }
    }

    DWORD SetParam(DWORD param, const BYTE*, DWORD flags) override {
        if (param != kChangePin)
            return NTE_BAD_TYPE;
        return ChangePin(flags);
    }

    DWORD GenKey(ALG_ID, DWORD, std::shared_ptr<CspKey>*) override { return NTE_NOT_SUPPORTED; }
    DWORD ImportKey(const BYTE*, DWORD, DWORD, std::shared_ptr<CspKey>*) override {
        return NTE_NOT_SUPPORTED;
    }
    DWORD ImportPublicKeyInfo(const CERT_PUBLIC_KEY_INFO&, std::shared_ptr<CspKey>*) override {
        return NTE_NOT_SUPPORTED;
    }

    DWORD GetUserKey(DWORD keySpec, std::shared_ptr<CspKey>* key) override {
        if (container_.empty() || (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE))
            return NTE_NO_KEY;
        std::unique_ptr<X509, X509Free> cert = ParseCertificate(certificate_);
        Pkey publicKey(cert ? X509_get_pubkey(cert.get()) : nullptr);
        if (!publicKey || EVP_PKEY_get_base_id(publicKey.get()) != EVP_PKEY_RSA)
            return NTE_BAD_KEY;
        *key = std::make_shared<Pkcs11Key>(std::move(publicKey), certificate_);
        return ERROR_SUCCESS;
    }

    DWORD CreateHash(ALG_ID algId, DWORD flags, std::unique_ptr<CspHash>* hash) override {
        if (flags != 0)
            return NTE_BAD_FLAGS;
        if (algId != CALG_MD5 && algId != CALG_SHA1 && algId != CALG_SHA_256)
            return NTE_BAD_ALGID;
        bool keyed = false;
        const EVP_MD* md = RsaAlgorithm().HashMd(algId, &keyed);
        if (md == nullptr)
            return NTE_BAD_ALGID;
        auto made = std::make_unique<SoftHash>(algId, md, nullptr, std::vector<EVP_PKEY*>());
        if (!made->ok())
            return NTE_NO_MEMORY;
        *hash = std::move(made);
        return ERROR_SUCCESS;
    }

    DWORD SignHash(CspHash& hash, DWORD keySpec, DWORD flags, bool sizeOnly,
                   Bytes* signature) override {
        if ((flags & ~CRYPT_NOHASHOID) != 0)
            return NTE_BAD_FLAGS;
        std::shared_ptr<CspKey> key;
        DWORD found = GetUserKey(keySpec, &key);
        if (found != ERROR_SUCCESS)
            return found;
        size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key->PublicKey()));
        if (sizeOnly) {
            signature->assign(modulus, 0);
            return ERROR_SUCCESS;
        }
        auto* soft = dynamic_cast<SoftHash*>(&hash);
        if (soft == nullptr)
            return NTE_BAD_HASH;
        Bytes digest, input;
        DWORD done = soft->Digest(&digest);
        if (done != ERROR_SUCCESS)
            return done;
        if (!DigestInfo(soft->AlgId(), digest, flags, &input))
            return NTE_BAD_ALGID;
        if ((flags_ & CRYPT_SILENT) != 0)
            return NTE_SILENT_CONTEXT;

        // The token must still be the one the context was opened on.
        Token now;
        DWORD present = provider_.TokenInSlot(m_, token_, false, SerialOf(token_.info), &now);
        if (present != ERROR_SUCCESS)
            return present;
        CK_SESSION_HANDLE session = 0;
        CK_RV rv = provider_.Session(m_, now, &session);
        if (rv != CKR_OK)
            return provider_.CardError(m_, now, session, rv);
        // A login the card lost (reset by another program: its private keys are not seen, or
        // it refuses to sign) is made again, once.
        for (int round = 0;; ++round) {
            bool wasIn = provider_.LoggedIn(now);
            DWORD in = LogIn(now, session);
            if (in != ERROR_SUCCESS)
                return in;
            CK_OBJECT_HANDLE privateKey = 0;
            DWORD matched = MatchingKey(now, session, key->PublicKey(), &privateKey);
            if (matched == static_cast<DWORD>(NTE_NO_KEY) && wasIn && round == 0) {
                provider_.SetLoggedIn(now, false);
                continue;
            }
            if (matched != ERROR_SUCCESS)
                return matched;
            rv = m_.Sign(session, CKM_RSA_PKCS, privateKey, input, modulus, signature);
            if (rv == CKR_USER_NOT_LOGGED_IN && round == 0) {
                provider_.SetLoggedIn(now, false);
                continue;
            }
            if (rv != CKR_OK)
                return provider_.CardError(m_, now, session, rv);
            break;
        }
        // What the card gave is checked against the certificate: no other key's signature
        // ever leaves here.
        if (!VerifiesPkcs1(key->PublicKey(), input, *signature)) {
            OPENSSL_cleanse(signature->data(), signature->size());
            signature->clear();
            return NTE_BAD_KEY;
        }
        // CryptoAPI order: least significant byte first.
        std::reverse(signature->begin(), signature->end());
        return ERROR_SUCCESS;
    }

    DWORD VerifySignature(CspHash& hash, CspKey& key, const BYTE* signature, DWORD size,
                          DWORD flags) override {
        auto* soft = dynamic_cast<SoftHash*>(&hash);
        if (soft == nullptr)
            return NTE_BAD_HASH;
        return RsaAlgorithm().Verify(key.PublicKey(), *soft, signature, size, flags);
    }

  private:
    // Logs the token's session in as the user unless this process did: the PIN from pinentry,
    // asked with the token's PIN state read now.
    DWORD LogIn(const Token& seen, CK_SESSION_HANDLE session) {
        if (provider_.LoggedIn(seen))
            return ERROR_SUCCESS;
        Token token;
        DWORD present = provider_.TokenInSlot(m_, seen, true, SerialOf(seen.info), &token);
        if (present != ERROR_SUCCESS)
            return present;
        Secret pin;
        bool pinPad = false;
        DWORD asked = AskUserPin(token, "Enter the PIN of USB key " + KeyName(token) + " to sign.",
                                 false, "PIN:", &pin, &pinPad);
        if (asked != ERROR_SUCCESS)
            return asked;
        CK_RV rv = m_.Login(session, CKU_USER, pinPad ? nullptr : &pin);
        pin.Clear();
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
            return provider_.CardError(m_, token, session, rv);
        provider_.SetLoggedIn(token, true);
        return ERROR_SUCCESS;
    }

    // The private key of the container whose public key is the certificate's: a key that does
    // not match it signs nothing (NTE_BAD_KEY).
    DWORD MatchingKey(const Token& token, CK_SESSION_HANDLE session, EVP_PKEY* certificateKey,
                      CK_OBJECT_HANDLE* out) {
        std::vector<Pkcs11Calls::Row> keys;
        CK_RV rv = m_.FindWith(session, CKO_PRIVATE_KEY, &id_, {CKA_MODULUS, CKA_PUBLIC_EXPONENT},
                               kMaxObjects, kMaxAttribute, &keys);
        if (rv != CKR_OK)
            return provider_.CardError(m_, token, session, rv);
        if (keys.empty())
            return NTE_NO_KEY;
        for (const Pkcs11Calls::Row& candidate : keys) {
            if (SameRsaKey(certificateKey, candidate.values[0], candidate.values[1])) {
                *out = candidate.object;
                return ERROR_SUCCESS;
            }
        }
        return NTE_BAD_KEY;
    }

    DWORD SerialByCertSerial(BYTE* data, DWORD* size, DWORD flags) {
        if (flags != 0)
            return NTE_BAD_FLAGS;
        if (data == nullptr)
            return ERROR_INVALID_PARAMETER;
        // The input is the text in the buffer, up to its first zero.
        std::string wanted(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), *size));
        if (wanted.empty())
            return NTE_NOT_FOUND;
        std::string serial;
        bool found = false;
        DWORD walked = ForEachCertificate(
            [&](const Token& token, const AttributeValue&, const AttributeValue& der) {
                if (strcasecmp(SerialText(der).c_str(), wanted.c_str()) != 0)
                    return false;
                serial = SerialOf(token.info);
                found = true;
                return true;
            });
        if (walked != ERROR_SUCCESS)
            return walked;
        if (!found)
            return NTE_NOT_FOUND;
        return CopyOut(serial.c_str(), serial.size() + 1, data, size);
    }

    DWORD ChangePin(DWORD n) {
        if ((flags_ & CRYPT_SILENT) != 0)
            return NTE_SILENT_CONTEXT;
        Token token;
        DWORD found = provider_.TokenOfKey(m_, n, &token);
        if (found != ERROR_SUCCESS)
            return found;
        CK_SESSION_HANDLE session = 0;
        CK_RV rv = m_.OpenSession(token.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, &session);
        if (rv != CKR_OK)
            return provider_.CardError(m_, token, 0, rv);
        Secret oldPin, newPin;
        bool pinPad = false;
        DWORD asked = AskUserPin(token, "Enter the current PIN of USB key " + KeyName(token) + ".",
                                 false, "Current PIN:", &oldPin, &pinPad);
        if (asked == ERROR_SUCCESS && !pinPad) {
            // The new PIN's dialog has no warning: the tries are the current PIN's.
            token.info.flags &= ~(CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW);
            asked = AskUserPin(token, "Enter the new PIN of USB key " + KeyName(token) + ".", true,
                               "New PIN:", &newPin, &pinPad);
        }
        if (asked == ERROR_SUCCESS) {
            rv = pinPad ? m_.SetPin(session, nullptr, nullptr)
                        : m_.SetPin(session, &oldPin, &newPin);
            // A login made with the old PIN ends with the change, whatever its outcome.
            if (rv != kCkrTimedOut) {
                m_.Logout(session);
                provider_.SetLoggedIn(token, false);
            }
        }
        oldPin.Clear();
        newPin.Clear();
        if (rv != kCkrTimedOut)
            m_.CloseSession(session);
        if (asked != ERROR_SUCCESS)
            return asked;
        if (rv == CKR_FUNCTION_NOT_SUPPORTED)
            return SCARD_E_UNSUPPORTED_FEATURE;
        DWORD error = provider_.CardError(m_, token, 0, rv);
        // A card that is still there and refuses for no stated reason does not change PINs.
        return error == static_cast<DWORD>(NTE_FAIL)
                   ? static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE)
                   : error;
    }

    Pkcs11Provider& provider_;
    Pkcs11Calls& m_;
    DWORD flags_;
    std::string container_;
    Bytes id_;
    AttributeValue certificate_;
    Token token_;
};

DWORD Pkcs11Provider::Acquire(const std::string& name, DWORD flags,
                              std::shared_ptr<CspContext>* context) {
    // Keys are put on tokens by their own tools.
    if ((flags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET)) != 0)
        return NTE_NOT_SUPPORTED;
    Pkcs11Calls* calls = nullptr;
    DWORD loaded = Module(&calls);
    if (loaded != ERROR_SUCCESS)
        return loaded;
    auto made = std::make_shared<Pkcs11Context>(*this, *calls, flags);
    std::string container = name;
    if (container.empty() && (flags & CRYPT_VERIFYCONTEXT) == 0) {
        // No name: the first key of the first token, as a card's default container.
        std::vector<std::string> names;
        DWORD listed = made->EnumContainers(&names);
        if (listed != ERROR_SUCCESS)
            return listed;
        if (names.empty())
            return NTE_BAD_KEYSET;
        container = names.front();
    }
    if (!container.empty()) {
        DWORD opened = made->Open(container);
        if (opened != ERROR_SUCCESS)
            return opened;
    }
    *context = std::move(made);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD ErrorOfCkr(CK_RV rv) {
    switch (rv) {
        case CKR_OK:
            return ERROR_SUCCESS;
        case CKR_PIN_INCORRECT:
            return SCARD_W_WRONG_CHV;
        case CKR_PIN_LOCKED:
            return SCARD_W_CHV_BLOCKED;
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE:
            return SCARD_E_INVALID_CHV;
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_TOKEN_NOT_RECOGNIZED:
        case CKR_DEVICE_REMOVED:
        case CKR_SLOT_ID_INVALID:
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
            return SCARD_W_REMOVED_CARD;
        case CKR_FUNCTION_CANCELED:
            return SCARD_W_CANCELLED_BY_USER;
        case kCkrTimedOut:
            return SCARD_E_TIMEOUT;
        case CKR_HOST_MEMORY:
        case CKR_DEVICE_MEMORY:
            return NTE_NO_MEMORY;
        case CKR_TOKEN_WRITE_PROTECTED:
        case CKR_USER_NOT_LOGGED_IN:
            return NTE_PERM;
        case CKR_CRYPTOKI_NOT_INITIALIZED:
            return NTE_PROVIDER_DLL_FAIL;
        case CKR_MECHANISM_INVALID:
        case CKR_KEY_TYPE_INCONSISTENT:
        case CKR_KEY_FUNCTION_NOT_PERMITTED:
            return NTE_NOT_SUPPORTED;
        default:
            return NTE_FAIL;
    }
}

CspProvider* FindVendorProvider(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Pkcs11Provider>> providers;
    std::lock_guard<std::mutex> lock(mutex);
    for (const VendorProviderConfig& config : VendorProviders()) {
        if (strcasecmp(config.name.c_str(), name.c_str()) != 0)
            continue;
        auto& provider = providers[config.name];
        if (!provider)
            provider = std::make_unique<Pkcs11Provider>(config);
        return provider.get();
    }
    return nullptr;
}

}  // namespace quill::posix

// Vendor providers over PKCS#11 modules: contexts, the vendor parameters, the token's keys.
// OpenSSL first: wincrypt.h defines X509_NAME and friends as structure-type macros.
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include "provider_pkcs11.h"

#include <p11-kit/uri.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "hex_digit.h"
#include "pinentry.h"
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
constexpr CK_ULONG kMaxAttribute = 1 << 20;
// CKA_ID values as containers: at most 259 characters of hexadecimal.
constexpr size_t kMaxIdBytes = 129;

struct UriFree {
    void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

struct Token {
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info{};
};

// A blank-padded CK_TOKEN_INFO field as text, trailing blanks removed.
std::string Field(const CK_UTF8CHAR* field, size_t size) {
    while (size > 0 && (field[size - 1] == ' ' || field[size - 1] == '\0'))
        --size;
    return std::string(reinterpret_cast<const char*>(field), size);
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

// The serial number text of a DER certificate as listings write it: the INTEGER's content bytes,
// most significant first, two lower-case digits each. "" when it does not parse.
std::string SerialText(const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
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

// One session, closed (and logged out, if it logged in) on every path.
class Session {
  public:
    explicit Session(CK_FUNCTION_LIST* f) : f_(f) {}
    ~Session() {
        if (loggedIn_)
            f_->C_Logout(handle_);
        if (open_)
            f_->C_CloseSession(handle_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CK_RV Open(CK_SLOT_ID slot, bool readWrite) {
        CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
        CK_RV rv = f_->C_OpenSession(slot, flags, nullptr, nullptr, &handle_);
        open_ = rv == CKR_OK;
        return rv;
    }

    // C_Login as the user; a null PIN for tokens with their own PIN pad.
    CK_RV Login(const Secret* pin) {
        CK_RV rv = pin != nullptr
                       ? f_->C_Login(handle_, CKU_USER,
                                     reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin->data())),
                                     pin->size())
                       : f_->C_Login(handle_, CKU_USER, nullptr, 0);
        if (rv == CKR_USER_ALREADY_LOGGED_IN)
            return CKR_OK;
        loggedIn_ = rv == CKR_OK;
        return rv;
    }

    CK_RV Find(CK_OBJECT_CLASS type, const Bytes* id, std::vector<CK_OBJECT_HANDLE>* out) {
        CK_ATTRIBUTE query[2] = {{CKA_CLASS, &type, sizeof type}, {CKA_ID, nullptr, 0}};
        CK_ULONG count = 1;
        if (id != nullptr) {
            query[1].pValue = const_cast<BYTE*>(id->data());
            query[1].ulValueLen = id->size();
            count = 2;
        }
        CK_RV rv = f_->C_FindObjectsInit(handle_, query, count);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE batch[64];
        CK_ULONG found = 0;
        while ((rv = f_->C_FindObjects(handle_, batch, 64, &found)) == CKR_OK && found > 0) {
            out->insert(out->end(), batch, batch + std::min<CK_ULONG>(found, 64));
            if (out->size() >= kMaxObjects)
                break;
        }
        f_->C_FindObjectsFinal(handle_);
        return rv;
    }

    CK_RV Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes* value) {
        CK_ATTRIBUTE attribute = {type, nullptr, 0};
        CK_RV rv = f_->C_GetAttributeValue(handle_, object, &attribute, 1);
        if (rv != CKR_OK)
            return rv;
        if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
            attribute.ulValueLen > kMaxAttribute)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        value->resize(attribute.ulValueLen);
        attribute.pValue = value->data();
        rv = f_->C_GetAttributeValue(handle_, object, &attribute, 1);
        if (rv == CKR_OK)
            value->resize(std::min<size_t>(value->size(), attribute.ulValueLen));
        return rv;
    }

    CK_SESSION_HANDLE get() const { return handle_; }

  private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE handle_ = 0;
    bool open_ = false;
    bool loggedIn_ = false;
};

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
    std::string serial = Field(token.info.serialNumber, sizeof token.info.serialNumber);
    return "\"" + label + "\" (" + serial + ")";
}

// The user's PIN for a token: none for a token with its own PIN pad, else from pinentry.
DWORD AskUserPin(const Token& token, const std::string& description, bool repeat,
                 const char* prompt, Secret* pin, bool* pinPad) {
    *pinPad = (token.info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    if (*pinPad)
        return ERROR_SUCCESS;
    PinPrompt request;
    request.title = "USB key";
    request.description = description;
    request.prompt = prompt;
    request.repeat = repeat;
    return AskPin(request, pin);
}

class Pkcs11Provider;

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
        auto dword = [value](DWORD v) {
            value->resize(sizeof v);
            std::memcpy(value->data(), &v, sizeof v);
            return ERROR_SUCCESS;
        };
        switch (param) {
            case KP_ALGID:
                return dword(CALG_RSA_KEYX);
            case KP_KEYLEN:
            case KP_BLOCKLEN:
                return dword(static_cast<DWORD>(EVP_PKEY_get_bits(key_.get())));
            case KP_PERMISSIONS:
                return dword(0x3B);  // no CRYPT_EXPORT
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

    DWORD Module(CK_FUNCTION_LIST** f) const { return LoadPkcs11Module(config_.module, f); }

    // The slots with an initialized token of this provider, in slot order.
    DWORD Tokens(CK_FUNCTION_LIST* f, std::vector<Token>* tokens) const {
        tokens->clear();
        CK_ULONG count = 0;
        std::vector<CK_SLOT_ID> slots;
        CK_RV rv = CKR_OK;
        // A token plugged in between the size query and the list asks for another round.
        for (int round = 0; round < 4; ++round) {
            count = 0;
            rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
            if (rv != CKR_OK)
                break;
            slots.resize(count);
            rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
            if (rv != CKR_BUFFER_TOO_SMALL)
                break;
        }
        if (rv != CKR_OK)
            return ErrorOfCkr(rv);
        slots.resize(count);
        for (CK_SLOT_ID slot : slots) {
            Token token;
            token.slot = slot;
            // A token pulled out between the two calls is simply not there.
            if (f->C_GetTokenInfo(slot, &token.info) != CKR_OK)
                continue;
            if ((token.info.flags & CKF_TOKEN_INITIALIZED) == 0)
                continue;
            if (uri_ != nullptr && p11_kit_uri_match_token_info(uri_.get(), &token.info) != 1)
                continue;
            tokens->push_back(token);
        }
        return ERROR_SUCCESS;
    }

    // Key number n (from 1) of this provider now; SCARD_E_NO_SMARTCARD when there is none.
    DWORD TokenOfKey(CK_FUNCTION_LIST* f, DWORD n, Token* token) const {
        std::vector<Token> tokens;
        DWORD listed = Tokens(f, &tokens);
        if (listed != ERROR_SUCCESS)
            return listed;
        if (n == 0 || n > tokens.size())
            return SCARD_E_NO_SMARTCARD;
        *token = tokens[n - 1];
        return ERROR_SUCCESS;
    }

  private:
    VendorProviderConfig config_;
    std::unique_ptr<P11KitUri, UriFree> uri_;
};

class Pkcs11Context final : public CspContext {
  public:
    Pkcs11Context(const Pkcs11Provider& provider, CK_FUNCTION_LIST* f, DWORD flags)
        : provider_(provider), f_(f), flags_(flags) {}

    // Finds the token holding a certificate with the container's CKA_ID.
    DWORD Open(const std::string& container) {
        if (!FromHex(container, &id_))
            return NTE_BAD_KEYSET;
        std::vector<Token> tokens;
        DWORD listed = provider_.Tokens(f_, &tokens);
        if (listed != ERROR_SUCCESS)
            return listed;
        if (tokens.empty())
            return SCARD_E_NO_SMARTCARD;
        for (const Token& token : tokens) {
            Session session(f_);
            std::vector<CK_OBJECT_HANDLE> certs;
            if (session.Open(token.slot, false) != CKR_OK ||
                session.Find(CKO_CERTIFICATE, &id_, &certs) != CKR_OK || certs.empty())
                continue;
            if (session.Attribute(certs.front(), CKA_VALUE, &certificate_) != CKR_OK)
                continue;
            token_ = token;
            container_ = Hex(id_);
            return ERROR_SUCCESS;
        }
        return NTE_BAD_KEYSET;
    }

    std::string ContainerName() const override { return container_; }

    DWORD EnumContainers(std::vector<std::string>* names) override {
        names->clear();
        return ForEachCertificate([names](const Token&, Session& session, CK_OBJECT_HANDLE cert) {
            Bytes id;
            if (session.Attribute(cert, CKA_ID, &id) != CKR_OK || id.empty() ||
                id.size() > kMaxIdBytes)
                return false;
            std::string name = Hex(id);
            if (std::find(names->begin(), names->end(), name) == names->end())
                names->push_back(name);
            return false;
        });
    }

    // Calls visit(token, session, certificate) for each certificate object of each present token,
    // read without login, until it answers true. ERROR_SUCCESS unless the tokens cannot be listed.
    template <typename Visit>
    DWORD ForEachCertificate(Visit visit) {
        std::vector<Token> tokens;
        DWORD listed = provider_.Tokens(f_, &tokens);
        if (listed != ERROR_SUCCESS)
            return listed;
        for (const Token& token : tokens) {
            Session session(f_);
            std::vector<CK_OBJECT_HANDLE> certs;
            if (session.Open(token.slot, false) != CKR_OK ||
                session.Find(CKO_CERTIFICATE, nullptr, &certs) != CKR_OK)
                continue;
            for (CK_OBJECT_HANDLE cert : certs)
                if (visit(token, session, cert))
                    return ERROR_SUCCESS;
        }
        return ERROR_SUCCESS;
    }

    DWORD GetExtraParam(DWORD param, BYTE* data, DWORD* size, DWORD flags) override {
        switch (param) {
            case kKeyCount: {
                std::vector<Token> tokens;
                DWORD listed = provider_.Tokens(f_, &tokens);
                if (listed != ERROR_SUCCESS)
                    return listed;
                DWORD count = static_cast<DWORD>(tokens.size());
                return CopyOut(&count, sizeof count, data, size);
            }
            case kKeySerial: {
                Token token;
                DWORD found = provider_.TokenOfKey(f_, flags, &token);
                if (found != ERROR_SUCCESS)
                    return found;
                std::string serial = Field(token.info.serialNumber, sizeof token.info.serialNumber);
                return CopyOut(serial.c_str(), serial.size() + 1, data, size);
            }
            case kCertCount: {
                Token token;
                DWORD found = provider_.TokenOfKey(f_, flags, &token);
                if (found != ERROR_SUCCESS)
                    return found;
                Session session(f_);
                std::vector<CK_OBJECT_HANDLE> certs;
                CK_RV rv = session.Open(token.slot, false);
                if (rv == CKR_OK)
                    rv = session.Find(CKO_CERTIFICATE, nullptr, &certs);
                if (rv != CKR_OK)
                    return ErrorOfCkr(rv);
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
        const unsigned char* p = certificate_.data();
        std::unique_ptr<X509, X509Free> cert(
            d2i_X509(nullptr, &p, static_cast<long>(certificate_.size())));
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
        if (f_->C_GetTokenInfo(token_.slot, &now.info) != CKR_OK ||
            std::memcmp(now.info.serialNumber, token_.info.serialNumber,
                        sizeof now.info.serialNumber) != 0)
            return SCARD_W_REMOVED_CARD;
        now.slot = token_.slot;

        Session session(f_);
        CK_RV rv = session.Open(now.slot, false);
        if (rv != CKR_OK)
            return ErrorOfCkr(rv);
        Secret pin;
        bool pinPad = false;
        DWORD asked = AskUserPin(now, "Enter the PIN of USB key " + KeyName(now) + " to sign.",
                                 false, "PIN:", &pin, &pinPad);
        if (asked != ERROR_SUCCESS)
            return asked;
        rv = session.Login(pinPad ? nullptr : &pin);
        pin.Clear();
        if (rv != CKR_OK)
            return ErrorOfCkr(rv);
        std::vector<CK_OBJECT_HANDLE> keys;
        rv = session.Find(CKO_PRIVATE_KEY, &id_, &keys);
        if (rv != CKR_OK)
            return ErrorOfCkr(rv);
        if (keys.empty())
            return NTE_NO_KEY;
        CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
        rv = f_->C_SignInit(session.get(), &mechanism, keys.front());
        if (rv != CKR_OK)
            return ErrorOfCkr(rv);
        signature->assign(modulus, 0);
        CK_ULONG length = signature->size();
        rv = f_->C_Sign(session.get(), input.data(), input.size(), signature->data(), &length);
        if (rv != CKR_OK)
            return ErrorOfCkr(rv);
        signature->resize(std::min<size_t>(length, signature->size()));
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
        DWORD walked =
            ForEachCertificate([&](const Token& token, Session& session, CK_OBJECT_HANDLE cert) {
                Bytes der;
                if (session.Attribute(cert, CKA_VALUE, &der) != CKR_OK ||
                    strcasecmp(SerialText(der).c_str(), wanted.c_str()) != 0)
                    return false;
                serial = Field(token.info.serialNumber, sizeof token.info.serialNumber);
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
        DWORD found = provider_.TokenOfKey(f_, n, &token);
        if (found != ERROR_SUCCESS)
            return found;
        Session session(f_);
        CK_RV rv = session.Open(token.slot, true);
        if (rv != CKR_OK)
            return ErrorOfCkr(rv);
        Secret oldPin, newPin;
        bool pinPad = false;
        DWORD asked = AskUserPin(token, "Enter the current PIN of USB key " + KeyName(token) + ".",
                                 false, "Current PIN:", &oldPin, &pinPad);
        if (asked == ERROR_SUCCESS && !pinPad)
            asked = AskUserPin(token, "Enter the new PIN of USB key " + KeyName(token) + ".", true,
                               "New PIN:", &newPin, &pinPad);
        if (asked != ERROR_SUCCESS)
            return asked;
        auto text = [](Secret& s) {
            return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s.data()));
        };
        rv = pinPad ? f_->C_SetPIN(session.get(), nullptr, 0, nullptr, 0)
                    : f_->C_SetPIN(session.get(), text(oldPin), oldPin.size(), text(newPin),
                                   newPin.size());
        return ErrorOfCkr(rv);
    }

    const Pkcs11Provider& provider_;
    CK_FUNCTION_LIST* f_;
    DWORD flags_;
    std::string container_;
    Bytes id_;
    Bytes certificate_;
    Token token_;
};

DWORD Pkcs11Provider::Acquire(const std::string& name, DWORD flags,
                              std::shared_ptr<CspContext>* context) {
    // Keys are put on tokens by their own tools.
    if ((flags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET)) != 0)
        return NTE_NOT_SUPPORTED;
    CK_FUNCTION_LIST* f = nullptr;
    DWORD loaded = Module(&f);
    if (loaded != ERROR_SUCCESS)
        return loaded;
    auto made = std::make_shared<Pkcs11Context>(*this, f, flags);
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

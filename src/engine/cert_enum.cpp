// Certificate enumeration of CCryptoCSP: the list texts of the signing stores ("CN part,serial;"
// per certificate with a private key), the provider filter read from the page's provider XML, and
// the three queries on the signer certificate (provider name, subject, base64 encoding).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/crypto_csp.h"
#include "engine/crypto_handles.h"
#include "engine/key_prov_info.h"
#include "engine/serial_number.h"
#include "report/error_report.h"
#include "util/encodings.h"
#include "util/win32.h"
#include "util/xml_input.h"

namespace {

constexpr WCHAR kPersonalStore[] = L"MY";
constexpr WCHAR kSm2Store[] = L"ORVEN";
constexpr size_t kMaxCnPart = 512;
constexpr size_t kMaxProviderName = sizeof(CProviderName::szName) - 1;  // 254
constexpr size_t kNameBufferStart = 256;  // characters: most subjects render in one call

using UniqueText = CMallocPtr<char>;

// A heap buffer reused from one certificate to the next, so a long store costs no allocation per
// entry once the largest property or name has been seen.
template <typename T>
class ScratchBuffer {
  public:
    ScratchBuffer() = default;
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    ~ScratchBuffer() { std::free(m_data); }

    // Room for at least count elements; false when memory runs out (the old content stays).
    bool Reserve(size_t count) {
        if (count <= m_capacity)
            return true;
        void* grown = std::realloc(m_data, count * sizeof(T));
        if (grown == nullptr)
            return false;
        m_data = static_cast<T*>(grown);
        m_capacity = count;
        return true;
    }
    T* Data() { return m_data; }
    size_t Capacity() const { return m_capacity; }

  private:
    T* m_data = nullptr;
    size_t m_capacity = 0;
};

// Length of the longest prefix of text (length bytes) that keeps at most max bytes without
// ending inside a UTF-8 sequence.
size_t Utf8PrefixLength(const char* text, size_t length, size_t max) {
    if (length <= max)
        return length;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

// The CN part of a rendered subject: from the first "CN=" (included) up to the next ",", or
// empty when there is none.
struct TextPart {
    const char* text;
    size_t length;
};
TextPart CnPart(const char* subject) {
    const char* cn = std::strstr(subject, "CN=");
    if (cn == nullptr)
        return {"", 0};
    return {cn, Utf8PrefixLength(cn, std::strcspn(cn, ","), kMaxCnPart)};
}

// True when the key's provider is one of the filter's names, compared ignoring ASCII case.
bool ProviderListed(const COrderedList<CProviderName>& list, const WCHAR* provider) {
    if (list.IsEmpty())
        return false;
    UniqueText name(wideToUtf8(provider));
    if (!name)
        return false;
    for (size_t i = 0; i < list.Count(); ++i) {
        if (compareNoCase(name.get(), list.At(i).szName) == 0)
            return true;
    }
    return false;
}

// The subject name as CertNameToStrW renders it (X.500 form), or nullptr when it renders empty.
// A buffer left from an earlier name is tried first, so a long store renders each name once; when
// the name may not have fitted, the size query sizes a zero-filled buffer one character longer.
WCHAR* RenderSubject(PCCERT_CONTEXT cert, ScratchBuffer<WCHAR>& buffer, bool* outOfMemory) {
    *outOfMemory = false;
    PCERT_NAME_BLOB subject = &cert->pCertInfo->Subject;
    const DWORD capacity = static_cast<DWORD>(buffer.Capacity());
    if (capacity >= 2) {
        const DWORD written =
            CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, buffer.Data(), capacity);
        if (written >= 2 && written < capacity)
            return buffer.Data();
    }
    const DWORD count = CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, 0);
    if (count < 2)
        return nullptr;
    if (!buffer.Reserve(std::max<size_t>(count + 1, kNameBufferStart))) {
        *outOfMemory = true;
        return nullptr;
    }
    std::memset(buffer.Data(), 0, (count + 1) * sizeof(WCHAR));
    if (CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, buffer.Data(), count) < 2)
        return nullptr;
    return buffer.Data();
}

// A rendered (non-empty) subject in UTF-8, converted into buffer, which is reused from one
// certificate to the next; nullptr when memory runs out or the text does not convert.
const char* ToUtf8(const WCHAR* text, ScratchBuffer<char>& buffer) {
    const size_t length = std::wcslen(text);
    // At most four bytes for each WCHAR, UTF-16 or UTF-32, and the terminator.
    if (length == 0 || length > INT_MAX / 4 || !buffer.Reserve(4 * length + 1))
        return nullptr;
    const int written =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), buffer.Data(),
                            static_cast<int>(4 * length), nullptr, nullptr);
    if (written <= 0)
        return nullptr;
    buffer.Data()[written] = '\0';
    return buffer.Data();
}

}  // namespace

// Where the entries of a list go: counted (the size pass of GetCertList), into the caller's buffer
// (its fill pass: an entry that does not fit is left out), or into a buffer of its own that grows
// (one pass over the stores). The length is kept, so appending never rescans the text.
class CCertListSink {
  public:
    static CCertListSink Counting(DWORD* size) { return {Mode::kCount, nullptr, 0, size}; }
    static CCertListSink Fixed(char* output, DWORD capacity) {
        return {Mode::kFixed, output, capacity, nullptr};
    }
    static CCertListSink Growing() { return {Mode::kGrow, nullptr, 0, nullptr}; }

    CCertListSink(const CCertListSink&) = delete;
    CCertListSink& operator=(const CCertListSink&) = delete;
    ~CCertListSink() {
        if (m_mode == Mode::kGrow)
            std::free(m_text);
    }

    // Called once the store is open: the size counts the terminator, the caller's buffer becomes
    // the empty text; a growing text keeps what earlier stores added.
    void Begin() {
        if (m_mode == Mode::kCount)
            *m_size = 1;
        else if (m_mode == Mode::kFixed && m_capacity > 0)
            m_text[0] = '\0';
    }

    // Adds "CN part,serial;"; false when a growing text cannot grow.
    bool Add(const TextPart& cn, const char* serial, size_t serialLength) {
        const size_t entry = cn.length + serialLength + 2;
        switch (m_mode) {
            case Mode::kCount:
                *m_size += static_cast<DWORD>(entry);
                return true;
            case Mode::kFixed:
                // The store may have grown since the size pass: what does not fit is left out.
                if (m_length + entry < m_capacity)
                    Append(cn, serial, serialLength);
                return true;
            case Mode::kGrow:
                if (!Reserve(m_length + entry + 1))
                    return false;
                Append(cn, serial, serialLength);
                return true;
        }
        return true;
    }

    // The growing text, handed over (the empty text for no entries), or nullptr without memory.
    char* Release() {
        if (!Reserve(1))
            return nullptr;
        char* text = m_text;
        m_text = nullptr;
        return text;
    }

  private:
    enum class Mode { kCount, kFixed, kGrow };
    CCertListSink(Mode mode, char* text, size_t capacity, DWORD* size)
        : m_mode(mode), m_text(text), m_capacity(capacity), m_size(size) {}

    bool Reserve(size_t needed) {
        if (needed <= m_capacity)
            return true;
        const size_t grown = std::max(needed, 2 * m_capacity);
        void* text = std::realloc(m_text, grown);
        if (text == nullptr)
            return false;
        if (m_text == nullptr)
            static_cast<char*>(text)[0] = '\0';
        m_text = static_cast<char*>(text);
        m_capacity = grown;
        return true;
    }

    void Append(const TextPart& cn, const char* serial, size_t serialLength) {
        char* at = m_text + m_length;
        std::memcpy(at, cn.text, cn.length);
        at += cn.length;
        *at++ = ',';
        std::memcpy(at, serial, serialLength);
        at += serialLength;
        *at++ = ';';
        *at = '\0';
        m_length = static_cast<size_t>(at - m_text);
    }

    Mode m_mode;
    char* m_text;
    size_t m_capacity;
    size_t m_length = 0;
    DWORD* m_size;
};

int CCryptoCSP::GetCertList(BOOL filter, char* output, DWORD* size) {
    return GetStoreCertList(kPersonalStore, filter, output, size);
}

int CCryptoCSP::GetSM2CertList(BOOL filter, char* output, DWORD* size) {
    return GetStoreCertList(kSm2Store, filter, output, size);
}

int CCryptoCSP::GetStoreCertList(const WCHAR* storeName, BOOL filter, char* output, DWORD* size) {
    if (output == nullptr) {
        CCertListSink sink = CCertListSink::Counting(size);
        return ListCerts(storeName, filter, sink);
    }
    CCertListSink sink = CCertListSink::Fixed(output, *size);
    return ListCerts(storeName, filter, sink);
}

int CCryptoCSP::ListCerts(const WCHAR* storeName, BOOL filter, CCertListSink& sink) {
    if (!m_prov) {
        ReportError("m_hCryptProv is NULL!", nullptr);
        return 0;
    }
    CStoreHandle store(CertOpenSystemStoreW(m_prov.get(), storeName));
    if (!store) {
        ReportSystemError("CertOpenSystemStore", nullptr);
        return 0;
    }
    sink.Begin();

    ScratchBuffer<BYTE> property;
    ScratchBuffer<WCHAR> subject;
    ScratchBuffer<char> subjectUtf8;
    ScratchBuffer<char> serial;
    // The enumeration frees the context it is handed; the one held when the loop ends early is
    // freed by its owner.
    CCertContext current;
    for (;;) {
        current.reset(CertEnumCertificatesInStore(store.get(), current.release()));
        PCCERT_CONTEXT cert = current.get();
        if (cert == nullptr)
            break;
        const KeyProvRead read = ReadKeyProvInfo(cert, [&property](DWORD size) {
            return property.Reserve(size) ? property.Data() : nullptr;
        });
        if (read != KeyProvRead::kRead) {
            if (read == KeyProvRead::kNoMemory) {
                ReportError("Allocating Memory Failed!", nullptr);
                break;
            }
            ReportSystemError("GetCertList", "CertGetCertificateContextProperty failed!");
            continue;
        }
        if (filter) {
            const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(property.Data());
            if (!ProviderListed(m_providerList, info->pwszProvName))
                continue;
        }

        bool outOfMemory = false;
        const WCHAR* rendered = RenderSubject(cert, subject, &outOfMemory);
        if (rendered == nullptr && !outOfMemory) {
            ReportSystemError("CertNameToStr", nullptr);
            break;
        }
        const char* name = rendered != nullptr ? ToUtf8(rendered, subjectUtf8) : nullptr;
        const size_t serialSize = 2 * static_cast<size_t>(cert->pCertInfo->SerialNumber.cbData) + 1;
        if (name == nullptr || !serial.Reserve(serialSize)) {
            ReportError("Allocating Memory Failed!", nullptr);
            break;
        }
        FormatSerialNumber(cert->pCertInfo->SerialNumber, serial.Data(), serialSize);
        if (!sink.Add(CnPart(name), serial.Data(), serialSize - 1)) {
            ReportError("Allocating Memory Failed!", nullptr);
            break;
        }
    }
    return 1;
}

char* CCryptoCSP::ListStores(const WCHAR* const* storeNames, size_t count, BOOL filter) {
    // One pass per store into one growing text: the same entries as sizing and then filling each
    // store's list, without opening and enumerating every store twice.
    CCertListSink sink = CCertListSink::Growing();
    for (size_t i = 0; i < count; ++i) {
        if (!ListCerts(storeNames[i], filter, sink))
            return nullptr;
    }
    char* text = sink.Release();
    if (text == nullptr)
        ReportError("Allocating Memory Failed!", nullptr);
    return text;
}

char* CCryptoCSP::GetAllCertList() {
    const WCHAR* const stores[] = {kPersonalStore, kSm2Store};
    return ListStores(stores, 2, FALSE);
}

int CCryptoCSP::SetProvider(const char* providerXml) {
    m_providerList.Clear();

    TiXmlDocument document;
    if (const char* failure = ParseXmlInput(&document, providerXml)) {
        char message[512];
        std::snprintf(message, sizeof message, "XML parse failed, %s", failure);
        OutputDebugStringA(message);
        ReportError("SetProvider", message);
        return 0;
    }

    TiXmlNode* node = document.FirstChild("providers");
    TiXmlElement* providers = node != nullptr ? node->ToElement() : nullptr;
    if (providers == nullptr) {
        static const char kNotFound[] = "XML error \"providers\" not found.";
        OutputDebugStringA(kNotFound);
        ReportError("SetProvider", kNotFound);
        return 0;
    }

    try {
        for (TiXmlElement* child = providers->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement()) {
            if (compareNoCase(child->Value(), "provider") != 0)
                continue;
            const char* name = child->Attribute("name");
            if (name == nullptr || name[0] == '\0')
                continue;

            CProviderName entry{};
            const size_t length = Utf8PrefixLength(name, std::strlen(name), kMaxProviderName);
            for (size_t i = 0; i < length; ++i) {
                const char c = name[i];
                entry.szName[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            }
            bool known = false;
            for (size_t i = 0; i < m_providerList.Count() && !known; ++i) {
                known = compareNoCase(m_providerList.At(i).szName, entry.szName) == 0;
            }
            if (!known)
                m_providerList.Append(entry);
        }
    } catch (const COutOfMemoryError&) {
        // No exception may reach the page: a list that cannot grow fails the filter.
        m_providerList.Clear();
        ReportError("Allocating Memory Failed!", nullptr);
        return 0;
    }
    return 1;
}

char* CCryptoCSP::GetCertListByProvider(const char* providerXml) {
    if (!SetProvider(providerXml))
        return nullptr;
    const WCHAR* const stores[] = {kPersonalStore};
    return ListStores(stores, 1, TRUE);
}

char* CCryptoCSP::getProviderName() {
    if (!m_signerCert)
        return nullptr;
    CMallocPtr<BYTE> property;
    // "fialed" is the text pages have always been given; it stays as it is.
    switch (ReadKeyProvInfo(m_signerCert.get(), [&property](DWORD size) {
        property.reset(static_cast<BYTE*>(std::malloc(size)));
        return property.get();
    })) {
        case KeyProvRead::kRead:
            break;
        case KeyProvRead::kNoMemory:
            ReportError("getProviderName", "malloc fialed!");
            return nullptr;
        case KeyProvRead::kNoProperty:
            ReportSystemError("getProviderName", "CertGetCertificateContextProperty fialed");
            return nullptr;
    }
    return wideToUtf8(reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(property.get())->pwszProvName);
}

char* CCryptoCSP::GetSignerSubject() {
    if (!m_signerCert)
        return nullptr;
    ScratchBuffer<WCHAR> subject;
    bool outOfMemory = false;
    const WCHAR* rendered = RenderSubject(m_signerCert.get(), subject, &outOfMemory);
    return rendered != nullptr ? wideToUtf8(rendered) : nullptr;
}

char* CCryptoCSP::GetSignerCertBase64() {
    if (!m_signerCert)
        return nullptr;
    PCCERT_CONTEXT cert = m_signerCert.get();
    return b64encode(cert->pbCertEncoded, static_cast<int>(cert->cbCertEncoded));
}

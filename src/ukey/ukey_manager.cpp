#include "ukey/ukey_manager.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/crypto_handles.h"
#include "report/error_report.h"
#include "report/result_text.h"
#include "util/encodings.h"
#include "util/size_query.h"
#include "util/xml_input.h"
#include "quill_ids.h"

CUKeyManager::~CUKeyManager() {
    m_keyList.Clear();
    m_vendorList.Clear();
}

void CUKeyManager::SetUKeyVendor(const char* xml) {
    // Emptied before parsing: a text that fails leaves no vendors behind.
    m_vendorList.Clear();
    if (xml == nullptr)
        return;

    TiXmlDocument document;
    if (const char* failure = ParseXmlInput(&document, xml)) {
        char message[256] = {};
        std::snprintf(message, sizeof message, "XML parse failed, %s", failure);
        OutputDebugStringA(message);
        return;
    }
    TiXmlNode* node = document.FirstChild("vendors");
    TiXmlElement* vendors = node != nullptr ? node->ToElement() : nullptr;
    if (vendors == nullptr) {
        OutputDebugStringA("XML error \"vendors\" not found.");
        return;
    }
    for (TiXmlElement* child = vendors->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (compareNoCase(child->Value(), "vendor") != 0)
            continue;
        const char* csp = child->Attribute("csp");
        if (csp != nullptr && csp[0] != '\0')
            AddVendor(csp);
    }
}

void CUKeyManager::AddVendor(const char* csp) {
    UKeyVendorName name{};
    size_t length = std::strlen(csp);
    if (length > kMaxVendorNameLength)
        length = kMaxVendorNameLength;
    std::memcpy(name.szName, csp, length);
    for (size_t i = 0; i < length; ++i) {
        if (name.szName[i] >= 'A' && name.szName[i] <= 'Z')
            name.szName[i] += 'a' - 'A';
    }
    bool known = false;
    m_vendorList.ForEach([&](const UKeyVendorName& v) {
        if (compareNoCase(v.szName, name.szName) == 0)
            known = true;
    });
    if (!known)
        m_vendorList.Append(name);
}

namespace {

// Vendor provider parameters; their numbers and meaning are the vendor CSPs'.
constexpr DWORD UKEY_PP_KEY_COUNT = quill::ids::kPpKeyCount;
constexpr DWORD UKEY_PP_KEY_SN = quill::ids::kPpKeySerial;
constexpr DWORD UKEY_PP_CERT_COUNT = quill::ids::kPpCertCount;
constexpr DWORD UKEY_PP_CHANGE_PIN = quill::ids::kPpChangePin;
constexpr DWORD UKEY_PP_SN_BY_CERT_SN = quill::ids::kPpSerialByCertSerial;

// The in/out buffer of UKEY_PP_SN_BY_CERT_SN: 128 bytes for the CSP and a terminator of ours.
constexpr DWORD kCertSnBufferSize = 128;

// A verification context on one vendor CSP, released when it goes out of scope, so no path of a
// method keeps a context beyond the method.
CProvHandle OpenVendor(const char* provider) {
    CProvHandle prov;
    if (!CryptAcquireContextA(prov.put(), nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        prov.release();
    return prov;
}

}  // namespace

const UKeyEntry* CUKeyManager::FindKey(short n) const {
    if (n < 1 || static_cast<size_t>(n) > m_keyList.Count())
        return nullptr;
    return &m_keyList.At(static_cast<size_t>(n) - 1);
}

short CUKeyManager::GetUKeyCount() {
    m_keyList.Clear();
    m_vendorList.ForEach([&](const UKeyVendorName& vendor) {
        DWORD count = 0;
        {
            CProvHandle prov = OpenVendor(vendor.szName);
            if (!prov)
                return;
            DWORD size = sizeof count;
            if (!CryptGetProvParam(prov.get(), UKEY_PP_KEY_COUNT, reinterpret_cast<BYTE*>(&count),
                                   &size, 0))
                return;
        }
        if (static_cast<int32_t>(count) <= 0)
            return;
        UKeyEntry entry{};
        std::memcpy(entry.szProvider, vendor.szName, sizeof entry.szProvider);
        for (DWORD i = 1; i <= count; ++i) {
            entry.dwIndex = i;
            m_keyList.Append(entry);
        }
    });
    return static_cast<short>(m_keyList.Count());
}

char* CUKeyManager::GetUKeySN(short n) {
    const UKeyEntry* key = FindKey(n);
    if (key == nullptr)
        return NewText("");
    CProvHandle prov = OpenVendor(key->szProvider);
    if (!prov)
        return NewText("");
    CMallocPtr<char> serial;  // one byte more than the provider writes: always terminated
    DWORD size = 0;
    const SizedCall read = CallSized(
        [&](void* out, DWORD* n) {
            return CryptGetProvParam(prov.get(), UKEY_PP_KEY_SN, static_cast<BYTE*>(out), n,
                                     key->dwIndex);
        },
        [&](DWORD n) {
            serial.reset(static_cast<char*>(std::calloc(size_t{n} + 1, 1)));
            return serial.get();
        },
        &size);
    return read == SizedCall::kDone ? serial.release() : NewText("");
}

short CUKeyManager::GetUKeyCertCount(short n) {
    const UKeyEntry* key = FindKey(n);
    if (key == nullptr)
        return 0;
    CProvHandle prov = OpenVendor(key->szProvider);
    if (!prov)
        return 0;
    DWORD count = 0, size = sizeof count;
    if (!CryptGetProvParam(prov.get(), UKEY_PP_CERT_COUNT, reinterpret_cast<BYTE*>(&count), &size,
                           key->dwIndex))
        return 0;
    return static_cast<short>(count & 0xFFFF);
}

bool CUKeyManager::ChangeUKeyPin(short n) {
    const UKeyEntry* key = FindKey(n);
    if (key == nullptr)
        return true;
    CProvHandle prov = OpenVendor(key->szProvider);
    if (!prov)
        return true;
    // The CSP asks the user for the PINs itself. A refusal (the card does not change PINs, a
    // wrong current PIN, a cancelled dialog) is reported, as a page cannot see it otherwise.
    if (!CryptSetProvParam(prov.get(), UKEY_PP_CHANGE_PIN, nullptr, key->dwIndex)) {
        ReportSystemError("ChangeUKeyPin", "CryptSetProvParam failed!");
        return false;
    }
    return true;
}

char* CUKeyManager::GetUKeySNByCertSN(const char* certSN) {
    // The per-key methods fail until the next GetUKeyCount.
    m_keyList.Clear();
    if (certSN == nullptr)
        return NewText("");
    // A serial number text that does not fit the CSP's buffer is refused, not cut: a cut text
    // could name another certificate.
    size_t length = std::strlen(certSN);
    if (length > kCertSnBufferSize)
        return NewText("");
    for (size_t i = 0; i < m_vendorList.Count(); ++i) {
        CProvHandle prov = OpenVendor(m_vendorList.At(i).szName);
        if (!prov)
            continue;
        char buffer[kCertSnBufferSize + 1] = {};
        std::memcpy(buffer, certSN, length);
        DWORD size = kCertSnBufferSize;
        if (!CryptGetProvParam(prov.get(), UKEY_PP_SN_BY_CERT_SN, reinterpret_cast<BYTE*>(buffer),
                               &size, 0))
            continue;
        // The first CSP that answers ends the search, even with an empty answer.
        buffer[kCertSnBufferSize] = '\0';
        return NewText(buffer);
    }
    return NewText("");
}

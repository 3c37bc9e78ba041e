#include "ukey/ukey_manager.h"

#include <cstdio>
#include <cstring>

#include "report/result_text.h"
#include "util/encodings.h"
#include "util/xml_input.h"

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

// Asking the vendor CSPs themselves (provider parameters 201 to 205 on a verification context)
// is still to come. Until then no CSP contributes keys, the snapshot stays empty, and every
// per-key method answers as it does for a number outside the snapshot.

short CUKeyManager::GetUKeyCount() {
    m_keyList.Clear();
    return static_cast<short>(m_keyList.Count());
}

char* CUKeyManager::GetUKeySN(short) {
    return NewText("");
}

short CUKeyManager::GetUKeyCertCount(short) {
    return 0;
}

void CUKeyManager::ChangeUKeyPin(short) {}

char* CUKeyManager::GetUKeySNByCertSN(const char*) {
    // The per-key methods fail until the next GetUKeyCount.
    m_keyList.Clear();
    return NewText("");
}

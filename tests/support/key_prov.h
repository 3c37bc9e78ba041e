// The key-provider property of a certificate, read through the project's one reader
// (src/engine/key_prov_info.h).
#pragma once

#include <string>
#include <vector>

#include "engine/key_prov_info.h"

namespace support {

// The certificate's key container, and its provider into provider; empty without the property.
inline std::wstring KeyContainerOf(PCCERT_CONTEXT cert, std::wstring* provider = nullptr) {
    std::vector<BYTE> block = KeyProvInfoBlock(cert);
    const CRYPT_KEY_PROV_INFO* info = KeyProvInfoOf(block);
    if (info == nullptr)
        return L"";
    if (provider != nullptr)
        *provider = info->pwszProvName != nullptr ? info->pwszProvName : L"";
    return info->pwszContainerName != nullptr ? info->pwszContainerName : L"";
}

}  // namespace support

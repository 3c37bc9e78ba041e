#include "enroll/request_parts.h"

CLocalBuffer AllocLocal(DWORD size) {
    CLocalBuffer buffer;
    buffer.data.reset(static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, size)));
    if (!buffer) {
        ReportSystemError("LocalAlloc failed");
        return buffer;
    }
    buffer.size = size;
    return buffer;
}

CLocalBuffer EncodeObject(DWORD encodingType, LPCSTR structType, const void* structInfo) {
    return FetchLocal(
        [&](void* out, DWORD* size) {
            return CryptEncodeObject(encodingType, structType, structInfo, static_cast<BYTE*>(out),
                                     size);
        },
        "CryptEncodeObject failed");
}

CLocalBuffer EncodeSubject(const WCHAR* subject, DWORD format, const char* failure) {
    return FetchLocal(
        [&](void* out, DWORD* size) {
            return CertStrToNameW(kRequestEncoding, subject, format, nullptr,
                                  static_cast<BYTE*>(out), size, nullptr);
        },
        failure);
}

CHashHandle HashBytes(HCRYPTPROV provider, ALG_ID algorithm, const BYTE* data, DWORD size) {
    CHashHandle hash;
    if (!CryptCreateHash(provider, algorithm, 0, 0, hash.put())) {
        ReportSystemError("CryptCreateHash failed");
        return CHashHandle();
    }
    if (!CryptHashData(hash.get(), data, size, 0)) {
        ReportSystemError("CryptHashData failed");
        return CHashHandle();
    }
    return hash;
}

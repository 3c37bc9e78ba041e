// Certificate properties in their kept forms: CERT_KEY_PROV_INFO_PROP_ID serialized on its own
// and handed out as one block (the structure, its parameters, then its strings), and all of a
// certificate's properties as one blob for the user's database. Readers are bounded: a damaged
// blob is refused, never read past its end.
#include <cstring>
#include <type_traits>

#include "cert_context.h"
#include "utf8.h"

namespace quill::posix::cert {

namespace {

// Key provider information and whole property maps are turned into flat bytes and back. The
// writers append little-endian 32-bit numbers and length-prefixed runs to a vector; reading goes
// through Cursor, which stops at the first value that does not fit. ReadProvInfo fills
// ProvInfoParts, and ProvInfoLayout measures the block that UnpackKeyProvInfo then writes, so the
// two must change together. A caller gets the size from KeyProvInfoSize, provides the memory, then
// unpacks the same value into it. CopyKeyProvInfo duplicates such a block and points its inner
// pointers at the copy.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
    // Lowest byte first whatever the host's order: 0x0102 goes out as 02 01 00 00, which
    // Cursor::U32 puts together again.
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutBytes(std::vector<uint8_t>* out, const void* data, uint32_t size) {
    PutU32(out, size);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

// Written in place of a length for a null string, so null and empty stay distinct: an empty string
// has length 0.
constexpr uint32_t kNoString = 0xFFFFFFFFu;

void PutString(std::vector<uint8_t>* out, const WCHAR* text) {
    if (text == nullptr) {
        PutU32(out, kNoString);
        return;
    }
    // The length counts UTF-8 bytes, not characters, and no terminator is stored.
    std::string utf8 = quill::posix::utf8::FromWide(text);
    PutBytes(out, utf8.data(), static_cast<uint32_t>(utf8.size()));
}

// Bounded reading of the serialized forms.
struct Cursor {
    // p never passes end. The remaining-size checks rely on it, since a negative difference cast
    // to size_t would look huge.
    const uint8_t* p;
    const uint8_t* end;
    bool U32(uint32_t* v) {
        // The bytes left are compared, rather than p + 4 with end, so no pointer beyond the buffer
        // is ever formed.
        if (end - p < 4)
            return false;
        *v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        p += 4;
        return true;
    }
    // Gives a pointer into the buffer, not a copy, so the result lives only as long as the buffer.
    // A length of 5 with 3 bytes left fails.
    bool Bytes(const uint8_t** data, uint32_t* size) {
        if (!U32(size) || static_cast<size_t>(end - p) < *size)
            return false;
        *data = p;
        p += *size;
        return true;
    }
    // A string: absent, or UTF-8 bytes.
    bool String(bool* present, std::wstring* text) {
        uint32_t n;
        // The null marker has to be tested before Bytes, which would take it for a length of
        // 0xFFFFFFFF and fail.
        if (end - p >= 4 && p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF) {
            p += 4;
            *present = false;
            return true;
        }
        const uint8_t* data;
        if (!Bytes(&data, &n))
            return false;
        *present = true;
        *text =
            quill::posix::utf8::ToWide(std::string_view(reinterpret_cast<const char*>(data), n));
        return true;
    }
};

struct ProvInfoParts {
    uint32_t provType = 0, flags = 0, keySpec = 0;
    bool hasContainer = false, hasProv = false;
    std::wstring container, prov;
    struct Param {
        uint32_t id, flags;
        // Points into the serialized value that was read, which must therefore outlive these
        // parts.
        const uint8_t* data;
        uint32_t size;
    };
    std::vector<Param> params;
};

// Reads in the order SerializeKeyProvInfo writes: three numbers, two strings, the count, then the
// parameters. On failure out may be partly filled.
bool ReadProvInfo(const std::vector<uint8_t>& value, ProvInfoParts* out) {
    Cursor c{value.data(), value.data() + value.size()};
    uint32_t count;
    if (!c.U32(&out->provType) || !c.U32(&out->flags) || !c.U32(&out->keySpec) ||
        !c.String(&out->hasContainer, &out->container) || !c.String(&out->hasProv, &out->prov) ||
        !c.U32(&count) || count > 1024)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        ProvInfoParts::Param p;
        if (!c.U32(&p.id) || !c.U32(&p.flags) || !c.Bytes(&p.data, &p.size))
            return false;
        out->params.push_back(p);
    }
    // Bytes left over after the last parameter make the whole value invalid.
    return c.p == c.end;
}

// Rounds up to a multiple of 8, so that structures and pointers placed there are aligned: 0 stays
// 0, 1 gives 8, 13 gives 16.
size_t Align(size_t n) {
    return (n + 7) & ~static_cast<size_t>(7);
}

// Layout of the one block handed out: the structure, the parameter array, parameter data,
// then the two strings.
size_t ProvInfoLayout(const ProvInfoParts& parts) {
    // Each step here has its twin in UnpackKeyProvInfo. Parameter data of 5 bytes takes 8, and a
    // container name of two characters takes three WCHARs with its terminator.
    size_t size = Align(sizeof(CRYPT_KEY_PROV_INFO));
    size += Align(parts.params.size() * sizeof(CRYPT_KEY_PROV_PARAM));
    for (const auto& p : parts.params)
        size += Align(p.size);
    if (parts.hasContainer)
        size += (parts.container.size() + 1) * sizeof(WCHAR);
    if (parts.hasProv)
        size += (parts.prov.size() + 1) * sizeof(WCHAR);
    return size;
}

}  // namespace

std::vector<uint8_t> SerializeKeyProvInfo(const CRYPT_KEY_PROV_INFO& info) {
    std::vector<uint8_t> out;
    PutU32(&out, info.dwProvType);
    PutU32(&out, info.dwFlags);
    PutU32(&out, info.dwKeySpec);
    PutString(&out, info.pwszContainerName);
    PutString(&out, info.pwszProvName);
    // A null array counts as empty whatever cProvParam says; in the same way a parameter with null
    // data is written with length 0.
    DWORD count = info.rgProvParam != nullptr ? info.cProvParam : 0;
    PutU32(&out, count);
    for (DWORD i = 0; i < count; ++i) {
        const CRYPT_KEY_PROV_PARAM& p = info.rgProvParam[i];
        PutU32(&out, p.dwParam);
        PutU32(&out, p.dwFlags);
        PutBytes(&out, p.pbData, p.pbData != nullptr ? p.cbData : 0);
    }
    return out;
}

bool KeyProvInfoSize(const std::vector<uint8_t>& value, DWORD* size) {
    ProvInfoParts parts;
    if (!ReadProvInfo(value, &parts))
        return false;
    *size = static_cast<DWORD>(ProvInfoLayout(parts));
    return true;
}

bool UnpackKeyProvInfo(const std::vector<uint8_t>& value, BYTE* out, DWORD size) {
    ProvInfoParts parts;
    // A block too small is refused before anything is written to out.
    if (!ReadProvInfo(value, &parts) || ProvInfoLayout(parts) > size)
        return false;
    // Clearing the block also leaves rgProvParam null when there are no parameters.
    memset(out, 0, size);
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(out);
    // Offset of the next free byte. Offsets are aligned relative to out, so out itself must be
    // aligned for the structure.
    size_t at = Align(sizeof(CRYPT_KEY_PROV_INFO));
    info->dwProvType = parts.provType;
    info->dwFlags = parts.flags;
    info->dwKeySpec = parts.keySpec;
    info->cProvParam = static_cast<DWORD>(parts.params.size());
    if (!parts.params.empty()) {
        info->rgProvParam = reinterpret_cast<CRYPT_KEY_PROV_PARAM*>(out + at);
        at += Align(parts.params.size() * sizeof(CRYPT_KEY_PROV_PARAM));
        for (size_t i = 0; i < parts.params.size(); ++i) {
            CRYPT_KEY_PROV_PARAM& p = info->rgProvParam[i];
            p.dwParam = parts.params[i].id;
            p.dwFlags = parts.params[i].flags;
            p.cbData = parts.params[i].size;
            // An empty parameter still gets a non-null pointer, but with cbData 0 nothing may be
            // read through it.
            p.pbData = out + at;
            if (p.cbData != 0)
                memcpy(p.pbData, parts.params[i].data, p.cbData);
            at += Align(p.cbData);
        }
    }
    auto putString = [&](bool present, const std::wstring& text) -> LPWSTR {
        if (!present)
            return nullptr;
        auto* dst = reinterpret_cast<WCHAR*>(out + at);
        memcpy(dst, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        at += (text.size() + 1) * sizeof(WCHAR);
        return dst;
    };
    info->pwszContainerName = putString(parts.hasContainer, parts.container);
    info->pwszProvName = putString(parts.hasProv, parts.prov);
    return true;
}

void CopyKeyProvInfo(const std::vector<BYTE>& block, BYTE* out) {
    memcpy(out, block.data(), block.size());
    // Keeps each pointer's distance from the start: one 48 bytes into block becomes out + 48, and
    // null stays null. Right after the memcpy the pointers still lead into block.
    auto move = [&](auto*& p) {
        if (p != nullptr)
            p = reinterpret_cast<std::remove_reference_t<decltype(p)>>(
                out + (reinterpret_cast<const BYTE*>(p) - block.data()));
    };
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(out);
    move(info->pwszContainerName);
    move(info->pwszProvName);
    // The array pointer must be moved before the loop, which would otherwise rewrite the
    // parameters of the source block.
    move(info->rgProvParam);
    for (DWORD i = 0; i < info->cProvParam; ++i)
        move(info->rgProvParam[i].pbData);
}

std::vector<uint8_t> SerializeProps(const Props& props) {
    std::vector<uint8_t> out;
    // No count is written: the list ends where the blob ends, and an empty map gives an empty
    // blob.
    for (const auto& kv : props) {
        PutU32(&out, kv.first);
        PutBytes(&out, kv.second.data(), static_cast<uint32_t>(kv.second.size()));
    }
    return out;
}

bool ParseProps(const uint8_t* data, size_t size, Props* props) {
    // Cleared first, so after a failure props holds just the properties read before the damage.
    props->clear();
    if (data == nullptr)
        return size == 0;
    Cursor c{data, data + size};
    // Only an exact end finishes the loop; one to three stray bytes fail in U32. If an id occurs
    // twice, the later value replaces the earlier.
    while (c.p != c.end) {
        uint32_t id, n;
        const uint8_t* value;
        if (!c.U32(&id) || !c.Bytes(&value, &n))
            return false;
        (*props)[id].assign(value, value + n);
    }
    return true;
}

}  // namespace quill::posix::cert

#include "plugin/variant_conversions.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "plugin/browser_funcs.h"

bool StringArgument(const NPVariant& value, std::string_view* text) {
    if (value.type != NPVariantType_String)
        return false;
    const NPString& s = value.value.stringValue;
    if (s.UTF8Characters == nullptr && s.UTF8Length != 0)
        return false;
    *text =
        s.UTF8Length != 0 ? std::string_view(s.UTF8Characters, s.UTF8Length) : std::string_view();
    return true;
}

UniqueText TextArgument(const NPVariant& value) {
    std::string_view s;
    if (!StringArgument(value, &s))
        return nullptr;
    UniqueText copy(static_cast<char*>(std::malloc(s.size() + 1)));
    if (copy == nullptr)
        return nullptr;
    if (!s.empty())
        std::memcpy(copy.get(), s.data(), s.size());
    copy.get()[s.size()] = '\0';
    return copy;
}

const char* TextArgument(const NPVariant& value, std::vector<char>* buffer) {
    std::string_view s;
    if (!StringArgument(value, &s))
        return nullptr;
    buffer->assign(s.begin(), s.end());
    buffer->push_back('\0');
    return buffer->data();
}

namespace {

// The low 16 bits of an integer as a signed 16-bit number.
short Low16(long long value) {
    // Wraps rather than clamps: 65535 becomes -1 and 65536 becomes 0.
    return static_cast<short>(static_cast<uint16_t>(value & 0xFFFF));
}

// The low 16 bits of trunc(d), exactly, for any finite double.
short Low16OfDouble(double d) {
    if (!std::isfinite(d))
        return 0;
    // The remainder keeps the sign of d, so negatives are shifted into 0..65535: -1.5 truncates to
    // -1, becomes 65535, and Low16 returns -1.
    double m = std::fmod(std::trunc(d), 65536.0);
    if (m < 0)
        m += 65536.0;
    return Low16(static_cast<long long>(m));
}

}  // namespace

bool IndexArgument(const NPVariant& value, short* index) {
    switch (value.type) {
        case NPVariantType_Int32:
            *index = Low16(value.value.intValue);
            return true;
        case NPVariantType_Double:
            *index = Low16OfDouble(value.value.doubleValue);
            return true;
        case NPVariantType_String: {
            UniqueText text = TextArgument(value);
            // Text without leading digits gives index 0, not a failure.
            if (text == nullptr)
                return false;
            *index = Low16(std::strtol(text.get(), nullptr, 10));
            return true;
        }
        default:
            *index = 0;
            return true;
    }
}

int NumberArgument(const NPVariant& value, int defaultValue) {
    if (value.type == NPVariantType_Int32)
        return value.value.intValue;
    if (value.type != NPVariantType_Double)
        return defaultValue;
    double d = value.value.doubleValue;
    if (std::isnan(d))
        return defaultValue;
    // Both limits are tested before the cast, because converting an out-of-range double to int is
    // undefined.
    if (d <= std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    if (d >= std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    return static_cast<int>(d);
}

void VoidResult(NPVariant* result) {
    if (result == nullptr)
        return;
    std::memset(&result->value, 0, sizeof result->value);
    result->type = NPVariantType_Void;
}

bool TextResult(char* text, NPVariant* result) {
    UniqueText owned(text);
    VoidResult(result);
    if (owned == nullptr || result == nullptr)
        return false;
    size_t length = std::strlen(owned.get());
    if (length >= std::numeric_limits<uint32_t>::max())
        return false;
    auto* copy = static_cast<NPUTF8*>(NPN_MemAlloc(static_cast<uint32_t>(length + 1)));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, owned.get(), length + 1);  // the terminator too
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = copy;
    result->value.stringValue.UTF8Length = static_cast<uint32_t>(length);
    return true;
}

void* BrowserTextMemory(size_t size) {
    if (size > std::numeric_limits<uint32_t>::max())
        return nullptr;
    return NPN_MemAlloc(static_cast<uint32_t>(size));
}

bool BrowserTextResult(char* text, size_t length, NPVariant* result) {
    VoidResult(result);
    if (text == nullptr || result == nullptr)
        return false;
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = text;
    result->value.stringValue.UTF8Length = static_cast<uint32_t>(length);
    return true;
}

bool Int32Result(int32_t value, NPVariant* result) {
    if (result == nullptr)
        return false;
    VoidResult(result);
    result->type = NPVariantType_Int32;
    result->value.intValue = value;
    return true;
}

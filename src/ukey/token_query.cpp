#include "ukey/token_query.h"

#include "report/result_text.h"
#include "ukey/token_info.h"
#include "ukey/token_transport.h"

namespace {

constexpr DWORD kMaxTokens = 4;

enum class Field { kNone, kSerialNumber, kCfcaId };

// The walk over the attached tokens: each path opened, queried and closed in turn. A device
// that opens counts unless it reported a C2 value beginning with a non-zero byte. With a field
// and a number n >= 1 the walk stops at the n-th counted device and returns a copy of its field;
// otherwise it returns nullptr and leaves the count in *counted.
char* WalkTokens(Field field, int n, int* counted) {
    *counted = 0;
    char* paths[kMaxTokens] = {};
    DWORD found = kMaxTokens;
    if (enumUSBDevices(paths, &found) != 0)
        return nullptr;
    DeviceInformation info;
    char* result = nullptr;
    for (DWORD i = 0; i < found && result == nullptr; ++i) {
        USBDevice device;
        if (openUSBDevice(paths[i], &device) != 0)
            continue;
        QueryDeviceInformation(&device, &info);
        if (info.szC2[0] == 0 && ++*counted == n && field != Field::kNone)
            result = NewText(field == Field::kSerialNumber ? info.szSN : info.szCFCAId);
        closeUSBDevice(&device);
    }
    freeDevicePaths(paths, found);
    return result;
}

char* TokenText(Field field, short n) {
    int counted = 0;
    char* text = n > 0 ? WalkTokens(field, n, &counted) : nullptr;
    return text != nullptr ? text : NewText("");
}

}  // namespace

CTokenQuery* CTokenQuery::Instance() {
    // Made at the first call; it has nothing to destroy, so it lasts until the module goes, and
    // nothing is left behind when a browser unloads the module.
    static CTokenQuery instance;
    return &instance;
}

int CTokenQuery::saGetTokenCount() {
    int counted = 0;
    WalkTokens(Field::kNone, 0, &counted);
    return counted;
}

char* CTokenQuery::saGetTokenSN(short n) {
    return TokenText(Field::kSerialNumber, n);
}

char* CTokenQuery::saGetTokenCFCAId(short n) {
    return TokenText(Field::kCfcaId, n);
}

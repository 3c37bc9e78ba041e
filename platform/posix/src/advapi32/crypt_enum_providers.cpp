// CryptEnumProvidersW: the providers CryptAcquireContext can name, as Windows lists the
// registered CSPs.
#include "crypt_provider.h"
#include "entry_point.h"
#include "utf8.h"

using namespace quill::posix;

// Serves one provider per call: the caller raises dwIndex from 0 until ERROR_NO_MORE_ITEMS ends
// the walk. The list is fetched anew each time, so no position is kept between calls.
extern "C" BOOL WINAPI CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                           DWORD* pdwProvType, LPWSTR szProvName,
                                           DWORD* pcbProvName) {
    const Call call =
        Called(__func__, dwIndex, pdwReserved, dwFlags, pdwProvType, szProvName, pcbProvName);
    return Guard(Channel::kCrypt, call, FALSE, [&]() -> BOOL {
        if (pdwReserved != nullptr || pdwProvType == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        if (dwFlags != 0)
            return Fail(NTE_BAD_FLAGS);
        std::vector<std::pair<std::string, DWORD>> list = ProviderList();
        if (dwIndex >= list.size())
            return Fail(ERROR_NO_MORE_ITEMS);
        *pdwProvType = list[dwIndex].second;
        std::wstring name = utf8::ToWide(list[dwIndex].first);
        // The size is in bytes and includes the terminator: a 9-character name counts as 10 *
        // sizeof(WCHAR). The type is already stored by now, whatever becomes of the name.
        return ReturnBytes(kAdvapiSizes, name.c_str(), (name.size() + 1) * sizeof(WCHAR),
                           szProvName, pcbProvName);
    });
}

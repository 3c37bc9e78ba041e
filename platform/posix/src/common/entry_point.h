// What every Win32 entry point of this layer is made of: one way to fail, one answer to the
// size-query protocol, a firewall that keeps C++ exceptions inside the layer, and call tracing.
//
//   extern "C" BOOL WINAPI CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData,
//                                            DWORD* pdwDataLen, DWORD dwFlags) {
//       return Guard(Channel::kCrypt, Called(__func__, hProv, dwParam, pbData, pdwDataLen,
//       dwFlags),
//                    FALSE, [&]() -> BOOL {
//           auto entry = FindProv(hProv);
//           if (entry == nullptr)
//               return Fail(NTE_BAD_UID);                    // last error set, FALSE returned
//           std::vector<BYTE> value = ...;                    // may throw bad_alloc: Guard answers
//           return ReturnBytes(kAdvapiSizes, value, pbData, pdwDataLen);  // the two-call protocol
//       });
//   }
//
// Guard traces the call with its arguments, and its result, to standard error when QUILL_TRACE
// names its channel (QUILL_TRACE=crypt,store or QUILL_TRACE=all), as Wine's debug channels do;
// Trace() adds a line of detail from inside. Text goes through utf8.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "windows.h"

namespace quill::posix {

// ---- Failing --------------------------------------------------------------------------------

// Sets the thread's last error and returns the entry point's failure value: FALSE for BOOL
// calls, FailWith(error, nullptr) for calls that return a handle or a pointer.
inline BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}
template <typename T>
T FailWith(DWORD error, T failure) {
    SetLastError(error);
    return failure;
}

// TRUE for ERROR_SUCCESS, else Fail(error): for the internal calls that answer an error code.
inline BOOL Succeed(DWORD error) {
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

// ---- The size-query protocol ---------------------------------------------------------------
//
// Windows' two-call protocol for a buffer and its size: no buffer gives the size and TRUE; a
// buffer too small gives the size and ERROR_MORE_DATA; otherwise the bytes and their count. A
// missing size pointer fails with the error of the entry point's family: the family is named
// once per file, so every call of a family answers alike.
struct SizeRules {
    DWORD nullSize;  // the error for a null size pointer
};
// The provider calls of ADVAPI32 (CryptGetProvParam, CryptExportKey, CryptGetHashParam ...).
inline constexpr SizeRules kAdvapiSizes{ERROR_INVALID_PARAMETER};
// The certificate and message calls of CRYPT32 (CertGetCertificateContextProperty,
// CryptSignMessage, CryptExportPublicKeyInfo ...).
inline constexpr SizeRules kCrypt32Sizes{static_cast<DWORD>(E_INVALIDARG)};

// The protocol for `needed` bytes that fill(BYTE* out) writes when the buffer holds them.
template <typename Fill>
BOOL ReturnSized(const SizeRules& rules, size_t needed, void* out, DWORD* outSize, Fill&& fill) {
    if (outSize == nullptr)
        return Fail(rules.nullSize);
    if (needed > UINT32_MAX)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);  // no DWORD can tell the size
    const DWORD available = *outSize;
    *outSize = static_cast<DWORD>(needed);
    if (out == nullptr)
        return TRUE;
    if (available < needed)
        return Fail(ERROR_MORE_DATA);
    fill(static_cast<BYTE*>(out));
    return TRUE;
}

// The protocol for bytes held by the caller.
inline BOOL ReturnBytes(const SizeRules& rules, const void* data, size_t size, void* out,
                        DWORD* outSize) {
    return ReturnSized(rules, size, out, outSize, [&](BYTE* to) {
        if (size != 0)
            std::memcpy(to, data, size);
    });
}
inline BOOL ReturnBytes(const SizeRules& rules, const std::vector<BYTE>& data, void* out,
                        DWORD* outSize) {
    return ReturnBytes(rules, data.data(), data.size(), out, outSize);
}
inline BOOL ReturnDword(const SizeRules& rules, DWORD value, void* out, DWORD* outSize) {
    return ReturnBytes(rules, &value, sizeof value, out, outSize);
}

// ---- Tracing --------------------------------------------------------------------------------

// The channels QUILL_TRACE names, comma separated ("all" for every one).
enum class Channel : unsigned {
    kCrypt = 1u << 0,   // providers, keys, hashes
    kStore = 1u << 1,   // certificate stores and contexts
    kMsg = 1u << 2,     // signed messages, PFX
    kText = 1u << 3,    // text conversions, names, message texts
    kKernel = 1u << 4,  // memory, system information, drawing
    kDevice = 1u << 5,  // devices, tokens, mutexes
};

// True when QUILL_TRACE (read once per process) names the channel.
bool Tracing(Channel channel);
// One line "quill:CHANNEL:NAME TEXT" on standard error, printf-style; nothing unless tracing.
void Trace(Channel channel, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

namespace detail {
template <typename T>
std::uintptr_t TraceValue(T value);
}  // namespace detail

// An entry point's name and the values of its arguments, for its trace line. Numbers and handles
// are kept as they are and pointers as addresses: what a pointer points to is never read, so no
// PIN, password or key reaches a log.
struct Call {
    static constexpr unsigned kMaxArgs = 12;
    const char* name;
    std::uintptr_t args[kMaxArgs] = {};
    unsigned negative = 0;  // bit i: args[i] is a negative signed number
    unsigned count = 0;
    Call(const char* entryPoint) : name(entryPoint) {}  // NOLINT: a name alone is a call too
};
template <typename... Args>
Call Called(const char* name, const Args&... args) {
    static_assert(sizeof...(Args) <= Call::kMaxArgs, "more arguments than a trace line keeps");
    Call call(name);
    auto keep = [&call](auto value) {
        if constexpr (std::is_signed_v<decltype(value)>)
            if (value < 0)
                call.negative |= 1u << call.count;
        call.args[call.count++] = detail::TraceValue(value);
    };
    (keep(args), ...);
    (void)keep;  // a call without arguments keeps none
    return call;
}

namespace detail {
void TraceCall(Channel channel, const Call& call);
void TraceResult(Channel channel, const char* name, std::uintptr_t result, bool failed);
template <typename T>
std::uintptr_t TraceValue(T value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<std::uintptr_t>(value);
    else
        return static_cast<std::uintptr_t>(value);
}
// Runs body(); an exception it throws becomes the last error (bad_alloc ERROR_NOT_ENOUGH_MEMORY,
// anything else ERROR_INTERNAL_ERROR) and false.
template <typename Body>
bool Contained(Body&& body) noexcept {
    try {
        body();
        return true;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_INTERNAL_ERROR);
    }
    return false;
}
}  // namespace detail

// ---- The firewall ---------------------------------------------------------------------------

// Runs an entry point's body and returns its result; no exception leaves: bad_alloc becomes
// ERROR_NOT_ENOUGH_MEMORY, anything else ERROR_INTERNAL_ERROR, each with `failure` returned.
// The trace shows the last error with a result equal to `failure`, the call's failure value.
template <typename Body, typename R = std::invoke_result_t<Body&>>
R Guard(Channel channel, const Call& call, std::invoke_result_t<Body&> failure,
        Body&& body) noexcept {
    const bool tracing = Tracing(channel);
    if (tracing)
        detail::TraceCall(channel, call);
    R result = failure;
    if (!detail::Contained([&] { result = body(); }))
        result = failure;
    if (tracing)
        detail::TraceResult(channel, call.name, detail::TraceValue(result), result == failure);
    return result;
}

// The same for entry points that return nothing.
template <typename Body>
void GuardVoid(Channel channel, const Call& call, Body&& body) noexcept {
    const bool tracing = Tracing(channel);
    if (tracing)
        detail::TraceCall(channel, call);
    const bool returned = detail::Contained(body);
    if (tracing) {
        if (returned)
            Trace(channel, call.name, "returned");
        else
            Trace(channel, call.name, "failed, last error %#lx",
                  static_cast<unsigned long>(GetLastError()));
    }
}

}  // namespace quill::posix

// Bounded calls into a PKCS#11 module: one worker thread per module, one call at a time.
#include "pkcs11_calls.h"

#include <p11-kit/p11-kit.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "pinentry.h"

namespace quill::posix {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

constexpr Milliseconds kDefaultLimit{15000};
constexpr Milliseconds kPinPadLimit{120000};

Milliseconds Limit() {
    static const Milliseconds limit = [] {
        const char* text = std::getenv("QUILLMARK_UKEY_TIMEOUT_MS");
        char* end = nullptr;
        long ms = text != nullptr ? std::strtol(text, &end, 10) : 0;
        return text != nullptr && *text != '\0' && *end == '\0' && ms > 0 ? Milliseconds(ms)
                                                                          : kDefaultLimit;
    }();
    return limit;
}

// A copy of a PIN that a call left behind may still read; wiped when the call is done with it.
std::shared_ptr<Secret> CopyOf(const Secret* pin) {
    if (pin == nullptr)
        return nullptr;
    auto copy = std::make_shared<Secret>();
    for (size_t i = 0; i < pin->size(); ++i)
        copy->Append(pin->data()[i]);
    return copy;
}

// A hand-off to the worker and back costs two thread wake-ups, more than a fast module takes
// for a whole listing (SoftHSM2: ~150 us for a slot list and its tokens). So each side first
// waits a short while awake: the caller long enough for such a listing, the worker for the next
// call of a row. A card's calls (milliseconds) pay at most these in CPU time; the limit holds
// as before, the sleeping wait that follows keeps the same deadline.
constexpr std::chrono::microseconds kCallerSpin{200};
constexpr std::chrono::microseconds kWorkerSpin{50};

// Whether `ready` turned true within `length`, checking it without sleeping (yielding the
// processor between checks, so a worker that shares it runs).
template <typename Ready>
bool Spin(std::chrono::microseconds length, Ready ready) {
    const Clock::time_point until = Clock::now() + length;
    while (!ready()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

CK_UTF8CHAR* Text(const std::shared_ptr<Secret>& s) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s->data()));
}

}  // namespace

struct Pkcs11Calls::Gate : std::enable_shared_from_this<Gate> {
    using Run = std::function<CK_RV(CK_FUNCTION_LIST*)>;
    struct Job {
        Run run;
        CK_RV rv = CKR_OK;
        std::atomic<bool> done{false};
    };

    explicit Gate(CK_FUNCTION_LIST* m) : module(m) {}

    CK_RV Call(Run run, Milliseconds limit = Limit()) {
        auto job = std::make_shared<Job>();
        job->run = std::move(run);
        Clock::time_point deadline = Clock::now() + limit;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!started) {
                // The worker holds the gate: it lives as long as the process.
                std::thread([self = shared_from_this()] { self->Work(); }).detach();
                started = true;
            }
            // An earlier call left behind may still be in the module.
            if (!answered.wait_until(lock, deadline, [this] { return !busy; }))
                return kCkrTimedOut;
            busy = true;
            next = job;
            pending.store(true);
        }
        ready.notify_one();  // (the gate outlives its calls: the worker holds it)
        if (Spin(kCallerSpin, [&job] { return job->done.load(); }))
            return job->rv;
        std::unique_lock<std::mutex> lock(mutex);
        if (!answered.wait_until(lock, deadline, [&job] { return job->done.load(); }))
            return kCkrTimedOut;
        return job->rv;
    }

    void Work() {
        for (;;) {
            Spin(kWorkerSpin, [this] { return pending.load(); });
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [this] { return next != nullptr; });
                job = std::move(next);
                next.reset();
                pending.store(false);
            }
            CK_RV rv = job->run(module);
            job->run = nullptr;  // what the call held (a PIN's copy) goes now
            {
                std::lock_guard<std::mutex> lock(mutex);
                job->rv = rv;
                job->done.store(true);
                busy = false;
            }
            answered.notify_all();
        }
    }

    CK_FUNCTION_LIST* module;
    std::mutex mutex;
    std::condition_variable ready;     // a job for the worker
    std::condition_variable answered;  // the worker is done with one
    std::shared_ptr<Job> next;
    std::atomic<bool> pending{false};  // next is set: what the worker's spin reads, unlocked
    bool busy = false;
    bool started = false;
};

Pkcs11Calls::Pkcs11Calls(CK_FUNCTION_LIST* module) : gate_(std::make_shared<Gate>(module)) {}

CK_RV Pkcs11Calls::Initialize() {
    return gate_->Call([](CK_FUNCTION_LIST* f) { return p11_kit_module_initialize(f); });
}

CK_RV Pkcs11Calls::Tokens(std::vector<SlotToken>* tokens) {
    auto out = std::make_shared<std::vector<SlotToken>>();
    CK_RV rv = gate_->Call([out](CK_FUNCTION_LIST* f) {
        std::vector<CK_SLOT_ID> slots;
        CK_RV r = CKR_OK;
        // A token plugged in between the size query and the list asks for another round.
        for (int round = 0; round < 4; ++round) {
            CK_ULONG count = 0;
            r = f->C_GetSlotList(CK_TRUE, nullptr, &count);
            if (r != CKR_OK)
                return r;
            slots.resize(count);
            r = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
            if (r == CKR_OK)
                slots.resize(std::min<size_t>(count, slots.size()));
            if (r != CKR_BUFFER_TOO_SMALL)
                break;
        }
        if (r != CKR_OK)
            return r;
        for (CK_SLOT_ID slot : slots) {
            SlotToken token;
            token.slot = slot;
            if (f->C_GetTokenInfo(slot, &token.info) == CKR_OK)
                out->push_back(token);
        }
        return r;
    });
    if (rv == CKR_OK)
        *tokens = std::move(*out);
    return rv;
}

CK_RV Pkcs11Calls::SlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    auto out = std::make_shared<CK_SLOT_INFO>();
    CK_RV rv =
        gate_->Call([out, slot](CK_FUNCTION_LIST* f) { return f->C_GetSlotInfo(slot, out.get()); });
    if (rv == CKR_OK)
        *info = *out;
    return rv;
}

CK_RV Pkcs11Calls::TokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    auto out = std::make_shared<CK_TOKEN_INFO>();
    CK_RV rv = gate_->Call(
        [out, slot](CK_FUNCTION_LIST* f) { return f->C_GetTokenInfo(slot, out.get()); });
    if (rv == CKR_OK)
        *info = *out;
    return rv;
}

CK_RV Pkcs11Calls::OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session) {
    auto out = std::make_shared<CK_SESSION_HANDLE>(0);
    CK_RV rv = gate_->Call([out, slot, flags](CK_FUNCTION_LIST* f) {
        return f->C_OpenSession(slot, flags, nullptr, nullptr, out.get());
    });
    if (rv == CKR_OK)
        *session = *out;
    return rv;
}

CK_RV Pkcs11Calls::CloseSession(CK_SESSION_HANDLE session) {
    return gate_->Call([session](CK_FUNCTION_LIST* f) { return f->C_CloseSession(session); });
}

CK_RV Pkcs11Calls::Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const Secret* pin) {
    std::shared_ptr<Secret> copy = CopyOf(pin);
    auto run = [copy, session, user](CK_FUNCTION_LIST* f) {
        return copy ? f->C_Login(session, user, Text(copy), copy->size())
                    : f->C_Login(session, user, nullptr, 0);
    };
    copy.reset();
    return gate_->Call(run, pin != nullptr ? Limit() : std::max(Limit(), kPinPadLimit));
}

CK_RV Pkcs11Calls::Logout(CK_SESSION_HANDLE session) {
    return gate_->Call([session](CK_FUNCTION_LIST* f) { return f->C_Logout(session); });
}

namespace {

// C_FindObjectsInit, the batches and C_FindObjectsFinal, on the worker.
CK_RV FindObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_CLASS type,
                  const std::vector<BYTE>* id, size_t max, std::vector<CK_OBJECT_HANDLE>* out) {
    CK_OBJECT_CLASS kind = type;
    CK_ATTRIBUTE query[2] = {{CKA_CLASS, &kind, sizeof kind},
                             {CKA_ID, id != nullptr ? const_cast<BYTE*>(id->data()) : nullptr,
                              id != nullptr ? id->size() : 0}};
    CK_RV r = f->C_FindObjectsInit(session, query, id != nullptr ? 2 : 1);
    if (r != CKR_OK)
        return r;
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    while ((r = f->C_FindObjects(session, batch, 64, &n)) == CKR_OK && n > 0) {
        out->insert(out->end(), batch, batch + std::min<CK_ULONG>(n, 64));
        if (out->size() >= max)
            break;
    }
    f->C_FindObjectsFinal(session);
    return r;
}

}  // namespace

CK_RV Pkcs11Calls::Find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS type,
                        const std::vector<BYTE>* id, size_t max,
                        std::vector<CK_OBJECT_HANDLE>* out) {
    auto found = std::make_shared<std::vector<CK_OBJECT_HANDLE>>();
    auto key = id != nullptr ? std::make_shared<std::vector<BYTE>>(*id) : nullptr;
    CK_RV rv = gate_->Call([found, key, type, session, max](CK_FUNCTION_LIST* f) {
        return FindObjects(f, session, type, key.get(), max, found.get());
    });
    if (rv == CKR_OK)
        *out = *found;
    return rv;
}

CK_RV Pkcs11Calls::FindWith(CK_SESSION_HANDLE session, CK_OBJECT_CLASS type,
                            const std::vector<BYTE>* id,
                            const std::vector<CK_ATTRIBUTE_TYPE>& types, size_t maxObjects,
                            size_t maxValue, std::vector<Row>* out) {
    auto rows = std::make_shared<std::vector<Row>>();
    auto key = id != nullptr ? std::make_shared<std::vector<BYTE>>(*id) : nullptr;
    CK_RV rv =
        gate_->Call([rows, key, types, type, session, maxObjects, maxValue](CK_FUNCTION_LIST* f) {
            std::vector<CK_OBJECT_HANDLE> objects;
            CK_RV r = FindObjects(f, session, type, key.get(), maxObjects, &objects);
            if (r != CKR_OK)
                return r;
            for (CK_OBJECT_HANDLE object : objects) {
                Row row;
                row.object = object;
                for (CK_ATTRIBUTE_TYPE t : types) {
                    AttributeValue value;
                    CK_ATTRIBUTE attribute = {t, nullptr, 0};
                    r = f->C_GetAttributeValue(session, object, &attribute, 1);
                    if (r == CKR_OK && attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION &&
                        attribute.ulValueLen <= maxValue) {
                        value.resize(attribute.ulValueLen);
                        attribute.pValue = value.data();
                        r = f->C_GetAttributeValue(session, object, &attribute, 1);
                        value.resize(
                            r == CKR_OK ? std::min<size_t>(value.size(), attribute.ulValueLen) : 0);
                    }
                    // A card that went away fails the whole call; an attribute the object
                    // lacks leaves its value empty.
                    if (r == CKR_DEVICE_REMOVED || r == CKR_TOKEN_NOT_PRESENT ||
                        r == CKR_SESSION_HANDLE_INVALID || r == CKR_DEVICE_ERROR ||
                        r == CKR_GENERAL_ERROR)
                        return r;
                    row.values.push_back(std::move(value));
                }
                rows->push_back(std::move(row));
            }
            return static_cast<CK_RV>(CKR_OK);
        });
    if (rv == CKR_OK)
        *out = std::move(*rows);
    return rv;
}

CK_RV Pkcs11Calls::Sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                        CK_OBJECT_HANDLE key, const std::vector<BYTE>& input, size_t room,
                        std::vector<BYTE>* signature) {
    auto in = std::make_shared<std::vector<BYTE>>(input);
    auto out = std::make_shared<std::vector<BYTE>>(room, 0);
    CK_RV rv = gate_->Call([in, out, session, mechanism, key](CK_FUNCTION_LIST* f) {
        CK_MECHANISM m = {mechanism, nullptr, 0};
        CK_RV r = f->C_SignInit(session, &m, key);
        if (r != CKR_OK)
            return r;
        CK_ULONG length = out->size();
        r = f->C_Sign(session, in->data(), in->size(), out->data(), &length);
        if (r == CKR_OK)
            out->resize(std::min<size_t>(length, out->size()));
        return r;
    });
    if (rv == CKR_OK)
        *signature = *out;
    return rv;
}

CK_RV Pkcs11Calls::SetPin(CK_SESSION_HANDLE session, const Secret* oldPin, const Secret* newPin) {
    std::shared_ptr<Secret> oldCopy = CopyOf(oldPin), newCopy = CopyOf(newPin);
    auto run = [oldCopy, newCopy, session](CK_FUNCTION_LIST* f) {
        if (!oldCopy || !newCopy)
            return f->C_SetPIN(session, nullptr, 0, nullptr, 0);
        return f->C_SetPIN(session, Text(oldCopy), oldCopy->size(), Text(newCopy), newCopy->size());
    };
    oldCopy.reset();
    newCopy.reset();
    return gate_->Call(run, oldPin != nullptr ? Limit() : std::max(Limit(), kPinPadLimit));
}

}  // namespace quill::posix

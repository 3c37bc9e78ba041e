// Calls into a PKCS#11 module, each bounded in time. Nothing in the smart-card stack times out:
// a card that stops answering keeps the module's call waiting for ever, and with it the module's
// own lock, so every later call of the process would wait too. So every call of a module runs on
// one thread of the module's own, and the caller waits for it at most a limit: past it the
// caller gets kCkrTimedOut and goes on. The call left behind runs on; the next calls wait for it
// within their own limits, and the module is usable again as soon as it returns (the card
// answers again or is pulled). Each call owns copies of what it reads and writes, so one left
// behind touches nothing of its caller's.
//
// The limit: QUILLMARK_UKEY_TIMEOUT_MS (milliseconds), else 15 s; a login on a PIN pad, where
// the user types at the reader, waits at least 2 minutes.
#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

#include "windows.h"

namespace quill::posix {

class Secret;

// What a call answers when the module did not return within the limit.
constexpr CK_RV kCkrTimedOut = CKR_VENDOR_DEFINED | 0x71756C6C;

// One attribute value, read by Pkcs11Calls::FindWith.
using AttributeValue = std::vector<BYTE>;

// A slot and the information of the token in it, read by Pkcs11Calls::Tokens.
struct SlotToken {
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info{};
};

class Pkcs11Calls {
  public:
    explicit Pkcs11Calls(CK_FUNCTION_LIST* module);
    Pkcs11Calls(const Pkcs11Calls&) = delete;
    Pkcs11Calls& operator=(const Pkcs11Calls&) = delete;

    CK_RV Initialize();
    // The slots with a token and each token's information, in slot order, in one call (a
    // listing is a row of calls; one hand-off to the worker costs more than all of them): the
    // list's size query, the list, and C_GetTokenInfo for each slot. A token that left between
    // the list and its information is not in it.
    CK_RV Tokens(std::vector<SlotToken>* tokens);
    CK_RV SlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info);
    CK_RV TokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info);
    CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session);
    CK_RV CloseSession(CK_SESSION_HANDLE session);
    // C_Login as `user`; a null PIN for a PIN pad.
    CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const Secret* pin);
    CK_RV Logout(CK_SESSION_HANDLE session);
    // The objects of a class (and CKA_ID, if given): init, the batches and final in one call.
    CK_RV Find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS type, const std::vector<BYTE>* id,
               size_t max, std::vector<CK_OBJECT_HANDLE>* out);
    // The objects of a class (and CKA_ID, if given) with the values of the attributes named, in
    // one call: a row per object, in the order of `types`; a value the object does not give (or
    // one over maxValue bytes) is left empty.
    struct Row {
        CK_OBJECT_HANDLE object = 0;
        std::vector<AttributeValue> values;
    };
    CK_RV FindWith(CK_SESSION_HANDLE session, CK_OBJECT_CLASS type, const std::vector<BYTE>* id,
                   const std::vector<CK_ATTRIBUTE_TYPE>& types, size_t maxObjects, size_t maxValue,
                   std::vector<Row>* out);
    // C_SignInit and C_Sign with a mechanism without parameters, into room for `room` bytes.
    CK_RV Sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
               const std::vector<BYTE>& input, size_t room, std::vector<BYTE>* signature);
    // C_SetPIN; null PINs for a PIN pad.
    CK_RV SetPin(CK_SESSION_HANDLE session, const Secret* oldPin, const Secret* newPin);

  private:
    struct Gate;
    std::shared_ptr<Gate> gate_;
};

}  // namespace quill::posix

/*
 * Runs libcacard as a software smart card over one card folder, taking command bytes in and giving
 * response bytes back. Transfer sends VERIFY commands through Verify, which keeps the try counter
 * and the login state, and the rest straight to Pass, which puts the card's own identifier into
 * the answer. Start has to succeed before power and command calls, because it finds the reader
 * they use. The folder must already be loaded by then and must outlive the card, which only
 * borrows it.
 */
#include "card.h"

#include <libcacard.h>

#include <algorithm>
#include <cstring>

namespace cardemu {
namespace {

constexpr char kReaderName[] = "quillcard";
constexpr uint8_t kInsVerify = 0x20;
// Status words.
constexpr uint8_t kSwOk[] = {0x90, 0x00};
constexpr uint8_t kSwBlocked[] = {0x69, 0x83};
constexpr uint8_t kSwWrongPin[] = {0x69, 0x85};  // libcacard's answer to a wrong PIN

// The identifier libcacard's applets answer for every card; OpenSC makes the token serial from
// its last bytes.
constexpr uint8_t kCommonIdentifier[] = {0x58, 0xbd, 0x00, 0x2c, 0x19, 0xb5};

bool EndsWith(const std::vector<uint8_t>& r, const uint8_t (&sw)[2]) {
    return r.size() >= 2 && r[r.size() - 2] == sw[0] && r[r.size() - 1] == sw[1];
}

std::vector<uint8_t> Status(uint8_t sw1, uint8_t sw2) {
    return {sw1, sw2};
}

}  // namespace

Card::~Card() {
    if (started_) {
        if (reader_ != nullptr) {
            vreader_power_off(reader_);
            vreader_free(reader_);
        }
        vcard_emul_finalize();
    }
}

bool Card::Start(std::string* error) {
    std::string options = "db=\"sql:" + folder_->dir() + "\" use_hw=no soft=(," + kReaderName +
                          ",CAC,";  // no card parameters
    // Each nickname brings its own comma, so two keys give soft=(,quillcard,CAC,,key1,key2), with
    // the empty field where card parameters would go.
    for (const std::string& nick : folder_->nicknames())
        options += "," + nick;
    options += ")";
    VCardEmulOptions* parsed = vcard_emul_options(options.c_str());
    if (parsed == nullptr || vcard_emul_init(parsed) != VCARD_EMUL_OK) {
        *error = folder_->dir() + ": the card's key store does not open";
        return false;
    }
    // Set before the reader checks, so the destructor shuts libcacard down even when Start fails
    // further on.
    started_ = true;
    reader_ = vreader_get_reader_by_name(kReaderName);
    if (reader_ == nullptr || vreader_card_is_present(reader_) != VREADER_OK) {
        *error = "no card in the emulated reader";
        return false;
    }
    return true;
}

std::vector<uint8_t> Card::PowerOn() {
    unsigned char atr[64];
    int length = sizeof atr;
    // A login does not survive a power cycle, whether or not powering on succeeds.
    loggedIn_ = false;
    if (vreader_power_on(reader_, atr, &length) != VREADER_OK || length < 0)
        return {};
    return std::vector<uint8_t>(atr, atr + std::min<int>(length, sizeof atr));
}

void Card::PowerOff() {
    loggedIn_ = false;
    vreader_power_off(reader_);
}

std::vector<uint8_t> Card::Pass(const std::vector<uint8_t>& command) {
    // Room for the longest short response: 256 bytes of data and the status word.
    unsigned char out[258 + 16];
    int length = sizeof out;
    std::vector<uint8_t> in(command);
    // Requiring two bytes here also keeps end() - 2 valid in ReplaceIdentifier.
    if (vreader_xfr_bytes(reader_, in.data(), static_cast<int>(in.size()), out, &length) !=
            VREADER_OK ||
        length < 2)
        return Status(0x6F, 0x00);
    std::vector<uint8_t> response(out, out + std::min<int>(length, sizeof out));
    ReplaceIdentifier(&response);
    return response;
}

std::vector<uint8_t> Card::Transfer(const std::vector<uint8_t>& command) {
    if (command.size() >= 4 && command[1] == kInsVerify)
        return Verify(command);
    return Pass(command);
}

std::vector<uint8_t> Card::Verify(const std::vector<uint8_t>& command) {
    int left = folder_->triesLeft();
    if (left == 0)
        return Status(kSwBlocked[0], kSwBlocked[1]);
    // Four header bytes and at most a length byte leave no room for a PIN.
    bool query = command.size() <= 5;  // no PIN given: the status query
    std::vector<uint8_t> response = Pass(command);
    if (query) {
        if (EndsWith(response, kSwOk) && loggedIn_)
            return response;
        // The low nibble carries the count: 3 tries left answer 63C3. This fits because the folder
        // accepts at most 15 tries.
        return Status(0x63, static_cast<uint8_t>(0xC0 | left));
    }
    if (EndsWith(response, kSwOk)) {
        loggedIn_ = true;
        if (left != folder_->triesMax())
            folder_->SetTriesLeft(folder_->triesMax());
        return response;
    }
    // Only these answers cost a try; any other status is returned below with the counter
    // untouched.
    if (EndsWith(response, kSwWrongPin) || (response.size() == 2 && response[0] == 0x63)) {
        loggedIn_ = false;
        folder_->SetTriesLeft(--left);
        if (left == 0)
            return Status(kSwBlocked[0], kSwBlocked[1]);
        return Status(0x63, static_cast<uint8_t>(0xC0 | left));
    }
    return response;
}

void Card::ReplaceIdentifier(std::vector<uint8_t>* response) const {
    const std::vector<uint8_t>& serial = folder_->serial();
    auto at = response->begin();
    // The search stops before the status word. Stepping past each replacement keeps the loop
    // finite even if the serial equals the common identifier.
    while ((at = std::search(at, response->end() - 2, std::begin(kCommonIdentifier),
                             std::end(kCommonIdentifier))) != response->end() - 2) {
        std::copy(serial.begin(), serial.end(), at);
        at += static_cast<long>(serial.size());
    }
}

}  // namespace cardemu

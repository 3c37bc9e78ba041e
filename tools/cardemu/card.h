// One emulated card: libcacard's CAC card over the folder's key store, with what libcacard leaves
// out and a real card has:
//   - a PIN retry counter: a wrong PIN answers 63Cx (x tries left), the status query (VERIFY
//     without data) too while not logged in; no tries left blocks the PIN (6983) for good;
//     the right PIN sets the counter back to its maximum;
//   - an identifier of its own: libcacard gives every card the same one, so two cards of this
//     kind would look like one; the card's serial replaces its last bytes in every answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card_folder.h"

struct VReaderStruct;

namespace cardemu {

class Card {
  public:
    explicit Card(CardFolder* folder) : folder_(folder) {}
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    bool Start(std::string* error);
    std::vector<uint8_t> PowerOn();
    void PowerOff();
    // The response (data, SW1, SW2) to a command APDU.
    std::vector<uint8_t> Transfer(const std::vector<uint8_t>& command);

  private:
    std::vector<uint8_t> Pass(const std::vector<uint8_t>& command);
    std::vector<uint8_t> Verify(const std::vector<uint8_t>& command);
    void ReplaceIdentifier(std::vector<uint8_t>* response) const;

    CardFolder* folder_;
    VReaderStruct* reader_ = nullptr;
    bool started_ = false;
    bool loggedIn_ = false;
};

}  // namespace cardemu

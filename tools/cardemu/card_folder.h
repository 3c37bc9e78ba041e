// A card's folder: everything one emulated card is, so that stopping the emulator and starting
// it again on the same folder puts the same card back.
//
//   cert9.db, key4.db   the card's key store (NSS, sql: format); its password is the card's PIN
//   keyN.der            the certificate of key N (1 to 3), as the card shows it
//   serial              the card's own identifier, 12 hexadecimal digits (6 bytes)
//   pin-tries           the PIN retry counter: "LEFT MAX"
//
// A new folder is filled at the first start: key pairs made on the spot (RSA, self-signed
// certificates, a serial number per certificate derived from the card's), with the PIN given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardemu {

struct CardSetup {
    std::string dir;
    std::string pin;     // for a new card
    int tries = 3;       // for a new card
    int keys = 3;        // for a new card, 1 to 3
    int bits = 2048;     // for a new card
    std::string serial;  // for a new card: 12 hexadecimal digits, or empty for a random one
};

class CardFolder {
  public:
    // Opens the folder, filling it first when it holds no card. False with the reason in *error.
    bool Open(const CardSetup& setup, std::string* error);

    const std::string& dir() const { return dir_; }
    const std::vector<uint8_t>& serial() const { return serial_; }
    const std::vector<std::string>& nicknames() const { return nicknames_; }

    int triesLeft() const { return left_; }
    int triesMax() const { return max_; }
    // Writes the counter through to the folder at once: a card keeps it when it is pulled.
    bool SetTriesLeft(int left);

  private:
    bool Create(const CardSetup& setup, std::string* error);
    bool Load(std::string* error);

    std::string dir_;
    std::vector<uint8_t> serial_;
    std::vector<std::string> nicknames_;
    int left_ = 0;
    int max_ = 0;
};

}  // namespace cardemu

// The link to vsmartcard's virtual reader (vpcd): a TCP connection on which the reader speaks and
// the card answers. Every message is a 2-byte big-endian length and its payload; a 1-byte payload
// from the reader is a control (power off, power on, reset, "send the ATR"), a longer one a
// command APDU. The card is in the reader while the connection is open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardemu {

enum class Control : uint8_t { kPowerOff = 0, kPowerOn = 1, kReset = 2, kAtr = 4 };

class VpcdLink {
  public:
    VpcdLink() = default;
    ~VpcdLink();
    VpcdLink(const VpcdLink&) = delete;
    VpcdLink& operator=(const VpcdLink&) = delete;

    // Connects to host:port, trying again until waitMs have passed (the reader's port opens
    // only once pcscd runs). False with the reason in *error.
    bool Connect(const std::string& host, int port, int waitMs, std::string* error);

    // Reads the next message into *message. 1 on a message, 0 when the reader closed the
    // connection, -1 on an error (errno set; EINTR when a signal came in meanwhile).
    int Receive(std::vector<uint8_t>* message);

    bool Send(const uint8_t* data, size_t size);
    void Close();
    int fd() const { return fd_; }

  private:
    bool ReadExactly(uint8_t* out, size_t size, bool* closed);

    int fd_ = -1;
};

}  // namespace cardemu

// The simulated token: a USB CD-ROM drive that answers the SCSI command frames of the token
// (opcode 0xFF, one data-out command, data-in response frames "status, length, data") and the
// three smart-card commands (SELECT 4F00, the information command 80 72, READ BINARY of short
// file 12), with records and faults taken from a configuration. The same model serves the
// simulator program (over the POSIX layer's device sockets) and tests that plug it in through
// the transport's platform operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace tokensim {

using Bytes = std::vector<uint8_t>;

struct TokenConfig {
    std::string name;  // the device's folder name, also its instance when no serial is set
    std::string vendor = "AEGIS";
    std::string product = "CD-ROM";
    std::string revision = "1.01";
    std::string usbSerial;

    // The information record: 12 head bytes, then one TLV element E1 holding C0, C1, C2 and C5
    // (each left out when empty), unless `tlv` replaces that element or `info` the whole data.
    Bytes head{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    Bytes sn, c1, c2, cfca;
    std::optional<Bytes> tlv;
    std::optional<Bytes> info;
    // Short file 12; by default 40 text bytes, one unused byte and 12 tail bytes.
    std::optional<Bytes> file;
    bool fileMissing = false;  // READ BINARY answers 6A82

    uint16_t selectSw = 0x9000;
    uint16_t infoSw = 0x9000;
    uint16_t readSw = 0x9000;

    // Framing and faults, for every response.
    unsigned busy = 0;       // busy frames (0x71) before the first frame
    unsigned chunk = 125;    // data bytes per frame
    unsigned emptyMore = 0;  // "more" frames without data after the busy ones
    uint8_t moreStatus = 0x80;
    uint8_t finalStatus = 0x01;
    int lengthField = -1;  // when >= 0, the length every frame claims
    uint8_t sendScsiStatus = 0;
    uint8_t receiveScsiStatus = 0;

    // The device as the host sees it before any command.
    std::string dmaAlignment = "0";  // "none": the adapter reports no descriptor
    enum class Open { kAccepted, kDenied, kMissing } open = Open::kAccepted;
};

// Reads "[name]" sections of "key = value" lines ('#' starts a comment). Byte values are text,
// or hexadecimal after "hex:". An error names the line; false then.
bool ParseConfig(std::istream& in, std::vector<TokenConfig>* tokens, std::string* error);

// What one SCSI command gives: its status and, for data-in, the bytes transferred.
struct ScsiResult {
    uint8_t status = 0;
    Bytes data;
};

class Token {
  public:
    explicit Token(TokenConfig config);
    const TokenConfig& config() const { return m_config; }

    // One SCSI command from `client` (any number that tells the host's openers apart).
    ScsiResult Execute(int client, bool dataIn, const uint8_t* cdb, size_t cdbLength,
                       const uint8_t* out, size_t outLength, uint32_t inLength);

    // The events since the last call, one line each: "send CLIENT APDU-HEX",
    // "recv CLIENT REQUESTED-SIZE", and "interleaved CLIENT" when a client receives a response
    // that another client's command produced.
    std::vector<std::string> TakeEvents();

    // The response to a command APDU: data and status word.
    Bytes Respond(const Bytes& apdu) const;

  private:
    TokenConfig m_config;
    Bytes m_pending;
    size_t m_offset = 0;
    unsigned m_busyLeft = 0;
    unsigned m_emptyMoreLeft = 0;
    bool m_hasPending = false;
    int m_owner = -1;
    std::vector<std::string> m_events;
};

std::string ToHex(const uint8_t* bytes, size_t n);

}  // namespace tokensim

// The wire between this layer and a simulated SCSI device (the token simulator of tools/tokensim):
// one SOCK_SEQPACKET connection per opened device, one message per SCSI command each way.
//
//   on connect, device -> host: SimOpenReply (the device accepts or refuses the open)
//   host -> device: SimRequest, then for data-out the transferLength bytes to send
//   device -> host: SimReply, then dataLength bytes received (data-in, at most transferLength)
//
// The layer finds simulated devices under the directory named by QUILLMARK_TOKEN_SIM (tests
// only): one folder per device with the attribute files "vendor", "model", "rev", "serial",
// optionally "dma_alignment", and the socket "sg".
#pragma once

#include <cstdint>

namespace quill::posix::scsi_sim {

constexpr uint32_t kMagic = 0x51534731;  // "QSG1"
constexpr uint32_t kMaxTransfer = 65536;

enum Direction : uint8_t { kNone = 0, kToDevice = 1, kFromDevice = 2 };

struct SimOpenReply {
    uint32_t magic;
    uint32_t accessDenied;  // non-zero: the device refuses this opener
};

struct SimRequest {
    uint32_t magic;
    uint8_t direction;
    uint8_t cdbLength;
    uint8_t cdb[16];
    uint8_t reserved[2];
    uint32_t transferLength;
    uint32_t timeoutMs;
};

struct SimReply {
    uint32_t magic;
    uint8_t scsiStatus;
    uint8_t hostStatus;  // non-zero: the command did not reach the device
    uint8_t senseLength;
    uint8_t reserved;
    uint32_t dataLength;
    uint8_t sense[32];
};

}  // namespace quill::posix::scsi_sim

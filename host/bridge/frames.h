// Native messaging frames: a 4-byte length in native byte order, then that many bytes of UTF-8
// JSON. The browser takes at most 1 MiB a frame from us, so a longer reply goes out as chunks
// {"id", "chunk": i, "chunks": n, "part": "..."} whose parts, joined in order, are the reply's
// JSON text (the extension joins them). Requests are capped at kMaxRequest bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/json.h"

namespace quill::bridge {

class Channel;

constexpr size_t kMaxRequest = 8u << 20;
// Largest frame the browsers accept from a host.
constexpr size_t kMaxFrame = 1u << 20;
// Bytes of reply text per chunk: escaped, a part stays well under kMaxFrame.
constexpr size_t kChunkText = 256u << 10;

bool WriteFrame(Channel& channel, const std::string& text);
// Writes a reply, in chunks when it is too long for one frame.
bool WriteReply(Channel& channel, const json::Value& reply);

}  // namespace quill::bridge

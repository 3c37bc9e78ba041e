// Native messaging frames: a 4-byte length in native byte order, then that many bytes of UTF-8
// JSON. The browser takes at most 1 MiB a frame from us, so a longer reply goes out as chunks
// {"id", "chunk": i, "chunks": n, "part": "..."} whose parts, joined in order, are the reply's
// JSON text (the extension joins them). Requests are capped at kMaxRequest bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// A reply {"id": null, "ok": false, "error"} to a request that could not be read.
json::Value ErrorReply(const std::string& error);
// Writes a reply, in chunks when it is too long for one frame.
bool WriteReply(Channel& channel, const json::Value& reply);

// Reads requests until the channel ends and writes a reply to each: handle's for a JSON object,
// an error reply for a frame over kMaxRequest, one that is not JSON, or not an object. 0 when
// the channel ended or the browser went away, 1 when the channel broke inside a frame.
int ServeRequests(Channel& channel, const std::function<json::Value(const json::Value&)>& handle);

}  // namespace quill::bridge

// Writing frames and chunked replies.
#include "bridge/frames.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "bridge/system.h"

namespace quill::bridge {

// The length is copied as it lies in memory, which gives the native byte order the browser
// expects. It counts bytes, not characters.
bool WriteFrame(Channel& channel, const std::string& text) {
    uint32_t length = static_cast<uint32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame += text;
    return channel.WriteAll(frame.data(), frame.size());
}

json::Value ErrorReply(const std::string& error) {
    json::Value v = json::Value::Object();
    v.Set("id", json::Value());
    v.Set("ok", json::Value::Bool(false));
    v.Set("error", json::Value::String(json::ToUtf8(error)));
    return v;
}

bool WriteReply(Channel& channel, const json::Value& reply) {
    std::string text = json::Write(reply);
    if (text.size() <= kMaxFrame - 64)
        return WriteFrame(channel, text);
    // Cut at character boundaries, so every part is UTF-8 on its own.
    std::vector<std::pair<size_t, size_t>> parts;
    // Splits into ranges of at most kChunkText bytes: 1,100,000 bytes of ASCII give four parts of
    // 262,144 and one of 51,424.
    for (size_t at = 0; at < text.size();) {
        size_t end = at + kChunkText < text.size() ? at + kChunkText : text.size();
        // Bytes of the form 10xxxxxx continue a character. If a three-byte one starts at 262,143,
        // end steps back from 262,144 to 262,143 and the next part starts with the whole
        // character.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        parts.emplace_back(at, end - at);
        at = end;
    }
    // Each chunk repeats the reply's id, or null when it has none, so the parts can be matched to
    // their request.
    const json::Value* id = reply.Find("id");
    for (size_t i = 0; i < parts.size(); ++i) {
        json::Value chunk = json::Value::Object();
        chunk.Set("id", id != nullptr ? *id : json::Value());
        chunk.Set("chunk", json::Value::Number(static_cast<double>(i)));
        chunk.Set("chunks", json::Value::Number(static_cast<double>(parts.size())));
        // The part is JSON text inside a JSON string, so its quotes and backslashes are escaped a
        // second time. That is why kChunkText is far below kMaxFrame.
        chunk.Set("part", json::Value::String(text.substr(parts[i].first, parts[i].second)));
        if (!WriteFrame(channel, json::Write(chunk)))
            return false;
    }
    return true;
}

int ServeRequests(Channel& channel, const std::function<json::Value(const json::Value&)>& handle) {
    for (;;) {
        uint32_t length = 0;
        Channel::Read r = channel.ReadExact(&length, sizeof length);
        // An end here falls between two frames and is the normal way to stop.
        if (r == Channel::Read::kEnd)
            return 0;  // the port closed
        if (r == Channel::Read::kBroken) {
            std::fprintf(stderr, "quillmark-bridge: the channel broke in a frame's length\n");
            return 1;
        }
        // Checked before the buffer is allocated, so a huge length costs no memory. The body must
        // still be skipped, or its bytes would be read as the next frame's length.
        if (length > kMaxRequest) {
            if (channel.Skip(length) != Channel::Read::kOk)
                return 1;
            if (!WriteReply(channel, ErrorReply("request of " + std::to_string(length) +
                                                " bytes is over the limit of " +
                                                std::to_string(kMaxRequest) + " bytes"))) {
                return 1;
            }
            continue;
        }
        std::string text(length, '\0');
        // The length promised a body, so an end of the channel counts as broken here too.
        if (length > 0 && channel.ReadExact(&text[0], length) != Channel::Read::kOk) {
            std::fprintf(stderr, "quillmark-bridge: the channel broke in a frame\n");
            return 1;
        }
        json::Value request;
        std::string error;
        json::Value reply;
        // handle sees JSON objects only. The other cases get an error reply and the loop goes on,
        // since the frame was read whole.
        if (!json::Parse(text, &request, &error)) {
            reply = ErrorReply("bad request: " + error);
        } else if (!request.isObject()) {
            reply = ErrorReply("bad request: not a JSON object");
        } else {
            reply = handle(request);
        }
        if (!WriteReply(channel, reply))
            return 0;  // the browser went away
    }
}

}  // namespace quill::bridge

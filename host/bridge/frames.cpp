// Writing frames and chunked replies.
#include "bridge/frames.h"

#include <utility>
#include <vector>

#include "bridge/system.h"

namespace quill::bridge {

// A reply is serialised once and sent as one length-prefixed frame, or cut into pieces that each
// travel in a frame of their own. WriteReply does the cutting and passes every frame through
// WriteFrame, which joins length and text so that they go out in a single write.
bool WriteFrame(Channel& channel, const std::string& text) {
    uint32_t length = static_cast<uint32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame += text;
    return channel.WriteAll(frame.data(), frame.size());
}

bool WriteReply(Channel& channel, const json::Value& reply) {
    std::string text = json::Write(reply);
    if (text.size() <= kMaxFrame - 64)
        return WriteFrame(channel, text);
    // Cut at character boundaries, so every part is UTF-8 on its own.
    std::vector<std::pair<size_t, size_t>> parts;
    for (size_t at = 0; at < text.size();) {
        size_t end = at + kChunkText < text.size() ? at + kChunkText : text.size();
        // While the byte at the cut is a continuation byte (10xxxxxx), the cut moves back to the
        // start of that character, at most three bytes in UTF-8 text.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        parts.emplace_back(at, end - at);
        at = end;
    }
    const json::Value* id = reply.Find("id");
    for (size_t i = 0; i < parts.size(); ++i) {
        json::Value chunk = json::Value::Object();
        chunk.Set("id", id != nullptr ? *id : json::Value());
        chunk.Set("chunk", json::Value::Number(static_cast<double>(i)));
        chunk.Set("chunks", json::Value::Number(static_cast<double>(parts.size())));
        chunk.Set("part", json::Value::String(text.substr(parts[i].first, parts[i].second)));
        // A failed write stops the sequence, though earlier chunks may already have gone out.
        if (!WriteFrame(channel, json::Write(chunk)))
            return false;
    }
    return true;
}

}  // namespace quill::bridge

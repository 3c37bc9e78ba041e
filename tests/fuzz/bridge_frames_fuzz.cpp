// Fuzz target: the bridge's frames as a browser's channel could bring them, the input being the
// whole stream (4-byte lengths and texts, cut anywhere). Each request that reads as a JSON object
// is answered with a reply that holds it `repeat` times (a number member of it, so that short
// inputs make replies long enough to go out in chunks). What the bridge writes must be frames no
// longer than the browsers take, each a JSON object, whose chunks join into the reply's JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/frames.h"
#include "bridge/json.h"
#include "bridge/system.h"

namespace json = quill::bridge::json;

namespace {

json::Value Echo(const json::Value& request) {
    json::Value items = json::Value::Array();
    const json::Value* repeat = request.Find("repeat");
    int times =
        repeat != nullptr && repeat->isNumber() && repeat->number() >= 1 && repeat->number() <= 1e6
            ? static_cast<int>(repeat->number())
            : 1;
    const size_t one = json::Write(request).size();
    if (static_cast<size_t>(times) * one > (3u << 20))
        times = static_cast<int>((3u << 20) / one) + 1;
    for (int i = 0; i < times; ++i)
        items.Push(request);
    json::Value reply = json::Value::Object();
    reply.Set("id", request.Find("id") != nullptr ? *request.Find("id") : json::Value());
    reply.Set("ok", json::Value::Bool(true));
    reply.Set("value", std::move(items));
    return reply;
}

std::string Contents(int fd) {
    std::string all;
    lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<size_t>(n));
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int in = memfd_create("in", MFD_CLOEXEC);
    const int out = memfd_create("out", MFD_CLOEXEC);
    if (in < 0 || out < 0 || write(in, data, size) != static_cast<ssize_t>(size))
        std::abort();
    lseek(in, 0, SEEK_SET);
    quill::bridge::Channel channel(in, out);
    quill::bridge::ServeRequests(channel, Echo);
    const std::string written = Contents(out);
    close(in);
    close(out);

    std::string joined;
    double chunks = 0;
    for (size_t at = 0; at < written.size();) {
        uint32_t length;
        if (written.size() - at < sizeof length)
            std::abort();
        std::memcpy(&length, written.data() + at, sizeof length);
        at += sizeof length;
        if (length > quill::bridge::kMaxFrame || length > written.size() - at)
            std::abort();
        json::Value frame;
        std::string error;
        if (!json::Parse(written.substr(at, length), &frame, &error) || !frame.isObject())
            std::abort();
        at += length;
        const json::Value* part = frame.Find("part");
        if (part == nullptr)
            continue;  // a reply in one frame
        const json::Value* n = frame.Find("chunks");
        const json::Value* i = frame.Find("chunk");
        if (!part->isString() || n == nullptr || i == nullptr ||
            (chunks != 0 && n->number() != chunks))
            std::abort();
        chunks = n->number();
        joined += part->str();
        if (i->number() == chunks - 1) {
            json::Value reply;
            if (!json::Parse(joined, &reply, &error) || !reply.isObject())
                std::abort();  // the parts do not make the reply
            joined.clear();
            chunks = 0;
        }
    }
    if (!joined.empty())
        std::abort();  // a chunked reply left unfinished
    return 0;
}

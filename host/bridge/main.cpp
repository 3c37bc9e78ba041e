// quillmark-bridge: the native messaging host that serves one page object of a current browser
// from the plug-in module beside it. The browser starts one host per page object (one port of the
// extension); the host answers that object's requests until the port closes.
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/frames.h"
#include "bridge/install.h"
#include "bridge/json.h"
#include "bridge/session.h"
#include "bridge/system.h"
#include "quillhost/system.h"

#ifndef QUILL_VERSION
#define QUILL_VERSION "0"
#endif

namespace {

using namespace quill::bridge;

const char kMime[] = "application/x-vnd-velt-quillmark-orven";
const char kAllowListName[] = "allowed-origins";

json::Value ErrorReply(const std::string& error) {
    json::Value v = json::Value::Object();
    v.Set("id", json::Value());
    v.Set("ok", json::Value::Bool(false));
    v.Set("error", json::Value::String(json::ToUtf8(error)));
    return v;
}

int Serve(Channel& channel, Session& session) {
    for (;;) {
        uint32_t length = 0;
        Channel::Read r = channel.ReadExact(&length, sizeof length);
        if (r == Channel::Read::kEnd)
            return 0;  // the port closed
        if (r == Channel::Read::kBroken) {
            std::fprintf(stderr, "quillmark-bridge: the channel broke in a frame's length\n");
            return 1;
        }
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
        if (length > 0 && channel.ReadExact(&text[0], length) != Channel::Read::kOk) {
            std::fprintf(stderr, "quillmark-bridge: the channel broke in a frame\n");
            return 1;
        }
        json::Value request;
        std::string error;
        json::Value reply;
        if (!json::Parse(text, &request, &error)) {
            reply = ErrorReply("bad request: " + error);
        } else if (!request.isObject()) {
            reply = ErrorReply("bad request: not a JSON object");
        } else {
            reply = session.Handle(request);
        }
        if (!WriteReply(channel, reply))
            return 0;  // the browser went away
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The browsers start us with the caller in the arguments (the extension's origin, or the
    // manifest and the extension's id), never with these options.
    std::vector<std::string> args = quill::host::Arguments(argc, argv);
    if (args.size() > 1 && (args[1] == "--install" || args[1] == "--uninstall"))
        return RunInstall(args);

    Channel channel;
    std::string error;
    if (!channel.Open(&error)) {
        std::fprintf(stderr, "quillmark-bridge: %s\n", error.c_str());
        return 1;
    }
    SessionOptions options;
    std::string dir = quill::host::ExecutableDir();
    options.module = quill::host::SystemPath(dir + quill::host::kPathSeparators[0] +
                                             quill::host::kModuleFileName);
    options.mime = kMime;
    options.allowList.Load(SystemAllowListPath());
    std::string home = UserHome();
    if (!home.empty())
        options.allowList.Load(home + quill::host::kPathSeparators[0] + kAllowListName);

    json::Value hello = json::Value::Object();
    hello.Set("quillmark", json::Value::String("bridge"));
    hello.Set("version", json::Value::String(QUILL_VERSION));
    hello.Set("protocol", json::Value::Number(1));
    hello.Set("maxRequest", json::Value::Number(static_cast<double>(kMaxRequest)));
    if (!WriteFrame(channel, json::Write(hello)))
        return 0;

    int code;
    {
        Session session(std::move(options));
        code = Serve(channel, session);
    }
    return code;
}

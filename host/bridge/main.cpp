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
        code =
            ServeRequests(channel, [&session](const json::Value& r) { return session.Handle(r); });
    }
    return code;
}

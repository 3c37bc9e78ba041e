// Installing the bridge for the browsers of a Windows user (or of every user): the native
// messaging manifests beside the executable and the registry keys that name them, for Chromium,
// Chrome, Edge and Firefox. On other systems ./quill install does this with files alone.
#pragma once

#include <string>
#include <vector>

namespace quill::bridge {

// The native messaging name, the extension that may start the host in the Chromium family and
// in Firefox (as extension/common.json has them).
extern const char kHostName[];
extern const char kChromiumOrigin[];
extern const char kGeckoId[];

// quillmark-bridge --install|--uninstall [--user|--system]; the process exit code.
int RunInstall(const std::vector<std::string>& args);

}  // namespace quill::bridge

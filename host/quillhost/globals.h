// The globals a page sees: embed, destroy, print, console and host.
#pragma once

#include <duktape.h>

namespace quill::host {

// Installs the page globals into the engine's global object.
void InstallPageGlobals(duk_context* ctx);

// The hidden marker on the error that host.exit() throws to unwind the page.
extern const char kExitMarker[];

}  // namespace quill::host

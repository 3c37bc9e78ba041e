// One page run: the module started in a browser, the script engine with the page's globals
// (embed, destroy, print, console, host), and the end of the run with its leak report.
#pragma once

#include <duktape.h>

#include <memory>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "quillhost/bridge.h"

namespace quill::host {

struct Options {
    std::string module;  // the plug-in module to load
    std::string mime;    // the MIME type it handles
    std::string script;  // the page script (none with interactive)
    std::vector<std::string> args;
    bool interactive = false;
};

// Exit codes of quillhost besides the page's own host.exit(code).
enum ExitCode {
    kExitOk = 0,
    kExitScriptError = 1,  // uncaught script error, or a page that cannot be read
    kExitUsage = 2,        // bad command line, module not loaded or refused to start
    kExitLeak = 3,         // plug-in objects or browser memory left alive at the end
};

class Page {
  public:
    explicit Page(Options options);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // Starts the module, runs the page (or the prompt), ends the run; the process exit code.
    int Run();

    static Page& Of(duk_context* ctx);

    // Used by the page's globals.
    browser::Browser& browser() { return browser_; }
    Bridge& bridge() { return *bridge_; }
    const Options& options() const { return options_; }
    void RequestExit(int code) {
        exitRequested_ = true;
        exitCode_ = code;
    }

  private:
    bool Start();
    void InstallGlobals();
    int RunScript();
    int RunPrompt();
    // Destroys what is left, shuts the module down and reports what stayed alive.
    int Finish(int code);
    // Pushes the outcome of a protected call; false when it was an error (not host.exit).
    bool ReportError(const char* where);

    Options options_;
    browser::Browser browser_;
    duk_context* ctx_ = nullptr;
    std::unique_ptr<Bridge> bridge_;
    bool exitRequested_ = false;
    int exitCode_ = 0;
};

}  // namespace quill::host

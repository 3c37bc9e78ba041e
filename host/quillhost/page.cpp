// One page run, from starting the module to the leak report.
#include "quillhost/page.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "quillhost/globals.h"
#include "quillhost/system.h"
#include "quillhost/text.h"

namespace quill::host {

namespace {

// Runs one page from start to exit code. Run first has Start load and initialise the module;
// InstallGlobals then creates the script heap and puts this Page's address in its global stash,
// where Of finds it again from a bare context. RunScript or RunPrompt executes code in that heap
// and yields a provisional exit code. Finish tears everything down in a fixed order and may
// replace a code of kExitOk when shutdown fails or something is left alive. Script failures in
// both modes go through ReportError, which expects the error on top of the value stack and pops
// it.
const char kPageKey[] = DUK_HIDDEN_SYMBOL("quillPage");

// Duktape calls this for errors no protected call catches, and it must not return. _Exit runs no
// destructors and need not flush stdio buffers, so stdout is flushed by hand to keep what the page
// printed.
void Fatal(void*, const char* message) {
    std::fprintf(stderr, "quillhost: fatal script engine error: %s\n",
                 message != nullptr ? message : "(none)");
    std::fflush(stdout);
    std::_Exit(kExitScriptError);
}

// A short, printable view of a leaked block's first bytes.
std::string Preview(const void* block, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    std::string text;
    size_t shown = size < 32 ? size : 32;
    for (size_t i = 0; i < shown; ++i) {
        unsigned char c = bytes[i];
        // Quotes and backslashes are escaped too, so a backslash in the output always starts an
        // escape: the byte 0x22 shows as \x22.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            text += esc;
        }
    }
    // The dots stand outside the closing quote and mean the block is longer than the 32 bytes
    // shown; a 24-byte block appears whole, without them.
    return "\"" + text + (shown < size ? "\"..." : "\"");
}

}  // namespace

Page::Page(Options options) : options_(std::move(options)) {}

// Finish sets ctx_ to null after destroying the heap, and a failed Start never creates one, so the
// check keeps the heap from being destroyed twice.
Page::~Page() {
    if (ctx_ != nullptr)
        duk_destroy_heap(ctx_);
}

// Works only on a context whose heap InstallGlobals has prepared. The stash is out of reach of
// script code, so a page cannot replace the pointer. Both pushed values are popped, leaving the
// caller's stack as it was.
Page& Page::Of(duk_context* ctx) {
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kPageKey);
    auto* page = static_cast<Page*>(duk_get_pointer(ctx, -1));
    duk_pop_2(ctx);
    return *page;
}

bool Page::Start() {
    if (!browser_.Load(options_.module)) {
        std::fprintf(stderr, "quillhost: %s\n", browser_.error().c_str());
        return false;
    }
    NPError err = browser_.GetEntryPoints();
    if (err != NPERR_NO_ERROR) {
        std::fprintf(stderr, "quillhost: NP_GetEntryPoints of %s failed with error %d\n",
                     options_.module.c_str(), err);
        return false;
    }
    err = browser_.Initialize();
    if (err != NPERR_NO_ERROR) {
        std::fprintf(stderr, "quillhost: NP_Initialize of %s failed with error %d\n",
                     options_.module.c_str(), err);
        return false;
    }
    return true;
}

void Page::InstallGlobals() {
    ctx_ = duk_create_heap(nullptr, nullptr, nullptr, nullptr, Fatal);
    if (ctx_ == nullptr)
        Fatal(nullptr, "cannot create the script heap");
    // Native functions receive only a duk_context, so the page's address travels in the heap. The
    // raw pointer stays valid because Page can be neither copied nor moved.
    duk_push_global_stash(ctx_);
    duk_push_pointer(ctx_, this);
    duk_put_prop_string(ctx_, -2, kPageKey);
    duk_pop(ctx_);
    bridge_ = std::make_unique<Bridge>(ctx_, browser_);
    InstallPageGlobals(ctx_);
}

// Takes the error on top of the stack, prints it unless it carries the exit marker, and pops it
// either way. True means the page asked to exit.
bool Page::ReportError(const char* where) {
    // host.exit() unwinds the page with a marked error: that is no failure.
    bool isExit = false;
    // A script may throw any value. Reading a property of undefined or null would itself raise an
    // error, here outside a protected call, so only objects are asked for the marker.
    if (duk_is_object(ctx_, -1)) {
        duk_get_prop_string(ctx_, -1, kExitMarker);
        isExit = duk_get_boolean(ctx_, -1) != 0;
        duk_pop(ctx_);
    }
    if (!isExit) {
        std::string trace = EngineToUtf8(duk_safe_to_stacktrace(ctx_, -1));
        // Output of the page so far goes out before the error text, which keeps the two in order
        // when both streams share a terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "quillhost: uncaught error in %s:\n%s\n", where, trace.c_str());
    }
    duk_pop(ctx_);
    return isExit;
}

int Page::RunScript() {
    std::string source;
    if (!ReadWholeFile(options_.script, &source)) {
        std::fprintf(stderr, "quillhost: cannot read %s\n", options_.script.c_str());
        return kExitScriptError;
    }
    std::string engine = Utf8ToEngine(source);
    duk_push_lstring(ctx_, engine.data(), engine.size());
    std::string name = Utf8ToEngine(options_.script);
    duk_push_lstring(ctx_, name.data(), name.size());
    // Compiling replaces the source and the name with either a function or an error, and the call
    // replaces the function with its result or an error. One value is therefore left in each case,
    // and ReportError can treat syntax and run-time errors alike.
    bool ok = duk_pcompile(ctx_, 0) == 0 && duk_pcall(ctx_, 0) == DUK_EXEC_SUCCESS;
    if (ok) {
        duk_pop(ctx_);
    } else if (!ReportError(options_.script.c_str())) {
        return kExitScriptError;
    }
    // An exit through the marked error also arrives here, because ReportError returned true. The
    // code recorded by RequestExit then counts instead of kExitOk.
    return exitRequested_ ? exitCode_ : kExitOk;
}

int Page::RunPrompt() {
    // One object to explore, as a page with a single <embed> has it.
    duk_push_global_object(ctx_);
    duk_get_prop_string(ctx_, -1, "embed");
    duk_push_lstring(ctx_, options_.mime.data(), options_.mime.size());
    if (duk_pcall(ctx_, 1) != DUK_EXEC_SUCCESS) {
        ReportError("embed");
        duk_pop(ctx_);
        return kExitScriptError;
    }
    // The value returned by embed is on top and the global object just below it, so this makes the
    // result the global variable "plugin".
    duk_put_prop_string(ctx_, -2, "plugin");
    duk_pop(ctx_);
    std::printf("quillhost: the plug-in object is `plugin`; host.exit() or end of input leaves\n");

    std::string line;
    while (!exitRequested_) {
        std::printf("> ");
        std::fflush(stdout);
        if (!std::getline(std::cin, line))
            break;
        // A line holding only blanks, or the carriage return left from a CRLF ending, is not worth
        // compiling.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        std::string engine = Utf8ToEngine(line);
        duk_push_lstring(ctx_, engine.data(), engine.size());
        duk_push_string(ctx_, "input");
        // Eval mode makes the value of the last expression the result, so entering 1 + 2 prints 3.
        // A failing line is reported and the prompt goes on.
        if (duk_pcompile(ctx_, DUK_COMPILE_EVAL) != 0 || duk_pcall(ctx_, 0) != DUK_EXEC_SUCCESS) {
            ReportError("input");
            continue;
        }
        // Must be asked before duk_safe_to_string, which turns the stack value itself into a
        // string. Thus the string 5 prints in quotes and the number 5 without.
        bool quoted = duk_is_string(ctx_, -1) != 0;
        std::string shown = EngineToUtf8(duk_safe_to_string(ctx_, -1));
        if (quoted)
            shown = "\"" + shown + "\"";
        std::printf("%s\n", shown.c_str());
        duk_pop(ctx_);
    }
    std::printf("\n");
    return exitRequested_ ? exitCode_ : kExitOk;
}

// The order of steps matters: the leak lists are read only after instances, script heap and module
// have had their chance to let go, otherwise objects still in regular use would be reported. The
// first loop relies on Destroy removing the instance from the list.
int Page::Finish(int code) {
    // Instances first, as a browser leaving the page does; each drops its object reference.
    while (!browser_.instances().empty())
        browser_.Destroy(browser_.instances().back().get());
    // The script faces let go of their objects as the heap goes.
    bridge_->DropAll();
    duk_destroy_heap(ctx_);
    ctx_ = nullptr;
    // Calls still queued are run while the module is initialised, before NP_Shutdown.
    browser_.RunPendingCalls();
    NPError err = browser_.Shutdown();
    if (err != NPERR_NO_ERROR) {
        std::fprintf(stderr, "quillhost: NP_Shutdown failed with error %d\n", err);
        // A code the page chose itself, or an earlier script error, is kept; only a successful run
        // is turned into a failure.
        if (code == kExitOk)
            code = kExitScriptError;
    }

    std::fflush(stdout);
    bool leaked = false;
    auto objects = browser::LiveObjects();
    if (!objects.empty()) {
        leaked = true;
        std::fprintf(stderr, "quillhost: %zu plug-in object(s) still alive at exit\n",
                     objects.size());
        for (const auto& o : objects) {
            std::fprintf(stderr, "quillhost:   object %p: %u reference(s)\n",
                         static_cast<void*>(o.object), static_cast<unsigned>(o.references));
        }
    }
    auto blocks = browser::LiveBlocks();
    if (!blocks.empty()) {
        leaked = true;
        size_t bytes = 0;
        for (const auto& b : blocks)
            bytes += b.size;
        std::fprintf(stderr,
                     "quillhost: %zu browser memory block(s) of %zu byte(s) still allocated at "
                     "exit\n",
                     blocks.size(), bytes);
        for (const auto& b : blocks) {
            std::fprintf(stderr, "quillhost:   block %p: %zu byte(s) %s\n", b.block, b.size,
                         Preview(b.block, b.size).c_str());
        }
    }
    // Wrong frees and releases count as a leak for the exit code even when nothing is left alive.
    browser::Accounts accounts = browser::CurrentAccounts();
    if (accounts.badFrees != 0 || accounts.badReleases != 0) {
        leaked = true;
        std::fprintf(stderr,
                     "quillhost: %zu free(s) of memory the browser never gave and %zu use(s) of "
                     "objects no longer alive\n",
                     accounts.badFrees, accounts.badReleases);
    }
    // With objects left over, a run that would end with 0 ends with 3, while one that called
    // host.exit(5) still ends with 5.
    if (leaked && code == kExitOk)
        code = kExitLeak;
    return code;
}

// When Start fails there is no heap or bridge yet, and Finish uses both, so this path returns
// without it.
int Page::Run() {
    if (!Start())
        return kExitUsage;
    InstallGlobals();
    int code = options_.interactive ? RunPrompt() : RunScript();
    return Finish(code);
}

}  // namespace quill::host

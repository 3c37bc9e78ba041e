// quillhost: the browser stand-in. Loads the plug-in module and runs a page script against it,
// or offers a prompt with one embedded object.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillhost/page.h"
#include "quillhost/system.h"

namespace {

// Turns the command line into Options and hands them to a Page, whose Run result becomes the exit
// code. Options are read up to the first argument that is not one; without -i that argument is the
// page script, and whatever follows goes to the page unparsed.
const char kUsage[] =
    "usage: quillhost [--module PATH] [--mime TYPE] PAGE.js [ARGS...]\n"
    "       quillhost [--module PATH] [--mime TYPE] -i\n"
    "  --module PATH  the plug-in module (default: %s beside quillhost)\n"
    "  --mime TYPE    the MIME type the module handles (default: %s)\n"
    "  -i             an interactive prompt with one embedded object named plugin\n"
    "ARGS reach the page as host.args.\n";

const char kDefaultMime[] = "application/x-vnd-velt-quillmark-orven";

// The two %s in kUsage are filled in this order, module name first. Returning code lets a caller
// print and leave in one statement.
int Usage(FILE* out, int code) {
    std::fprintf(out, kUsage, quill::host::kModuleFileName, kDefaultMime);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quill::host;
    std::vector<std::string> args = Arguments(argc, argv);
    Options options;
    options.mime = kDefaultMime;
    size_t i = 1;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Accepts "--mime=x" and "--mime x". The second form advances the loop's own i, captured
        // by reference, so the value is not read again as an argument. False means only that a is
        // some other option, so a missing value exits at once.
        auto value = [&](const char* option, std::string* into) {
            std::string prefix = std::string(option) + "=";
            if (a.compare(0, prefix.size(), prefix) == 0) {
                *into = a.substr(prefix.size());
                return true;
            }
            if (a != option)
                return false;
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "quillhost: %s needs a value\n", option);
                std::exit(Usage(stderr, kExitUsage));
            }
            *into = args[++i];
            return true;
        };
        if (value("--module", &options.module) || value("--mime", &options.mime))
            continue;
        if (a == "-i" || a == "--interactive") {
            options.interactive = true;
        } else if (a == "-h" || a == "--help") {
            return Usage(stdout, kExitOk);
        } else if (a == "--") {
            // Steps over the "--" itself, so "-- -x.js" runs a script named "-x.js".
            ++i;
            break;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "quillhost: unknown option %s\n", a.c_str());
            return Usage(stderr, kExitUsage);
        } else {
            break;
        }
    }
    if (!options.interactive) {
        if (i >= args.size())
            return Usage(stderr, kExitUsage);
        options.script = args[i++];
    }
    options.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    // "--module=" with nothing after it also ends up here and takes the default beside the
    // executable.
    if (options.module.empty()) {
        options.module = ExecutableDir() + kPathSeparators[0] + kModuleFileName;
    }
    options.module = SystemPath(options.module);
    Page page(std::move(options));
    return page.Run();
}

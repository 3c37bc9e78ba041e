// quillcert: puts certificates and keys where the plug-in finds them, through CryptoAPI only, so
// the same tool serves Windows and the POSIX layer. Each command is a row of the table below:
// its name, what it does, its usage and options, and the function that runs it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

#ifndef QUILL_VERSION
// Used only when the build does not define the version itself; --version then prints "quillcert
// unknown".
#define QUILL_VERSION "unknown"
#endif

namespace {

using namespace quillcert;

// A command that checks its own file or word arguments.
constexpr size_t kAnyPositional = static_cast<size_t>(-1);

// One row of the command table. main reads it to check the arguments before run is called, and the
// help functions print its texts. Rows are filled by position, so a new or moved field means
// changing every row.
struct Command {
    // Compared exactly with the first argument, so letter case counts.
    const char* name;
    // Written without a full stop, because CommandHelp adds one and the command list prints it
    // bare.
    const char* summary;
    const char* usage;
    // Must end with a newline, as CommandHelp prints it last and adds none.
    const char* details;
    // The flag beside each name says whether the option takes a value: --store does, --create does
    // not.
    std::vector<OptionSpec> options;
    size_t positional;  // how many file arguments it takes
    // Options that must be present, spelled as in options. main reports the first one missing, so
    // the command itself need not check for it.
    std::vector<const char*> required;
    // Its result becomes the exit status of the process.
    int (*run)(const Args&);
};

// The table is built on the first call and lives until the program ends, so the pointers Find
// returns into it stay valid. The order of the rows is the order of the commands in the help.
const std::vector<Command>& Commands() {
    // One row per command, laid out as its help reads.
    // clang-format off
    static const std::vector<Command> table = {
        {"add", "add PEM or DER certificates to a store",
         "quillcert add --store NAME [--create] FILE",
         "  --store NAME   the store: MY, ORVEN, CA, Root or Trust (letter case ignored)\n"
         "  --create       allow a store of another name (otherwise refused as a typing error)\n"
         "A certificate already in the store is left as it is and reported \"already present\".\n",
         {{"--store", true}, {"--create", false}}, 1, {"--store"}, Add},
        {"import-pfx", "import a PKCS#12 file: certificates and the private key",
         "quillcert import-pfx FILE [--store NAME] [--provider NAME] [--container NAME]\n"
         "                          [--keyspec 1|2] [--password-file F] [--create]",
         "  --store NAME      the store for the certificate with the key: MY by default, ORVEN\n"
         "                    for an SM2 key (the plug-in signs with SM2 keys only from ORVEN)\n"
         "  --provider NAME   the key provider (default: the one for the key type)\n"
         "  --container NAME  the key container (default: quillcert- and the SHA-1 thumbprint)\n"
         "  --keyspec 1|2     AT_KEYEXCHANGE or AT_SIGNATURE (default: as imported)\n"
         "  --password-file F read the password from the first line of F; otherwise it is asked\n"
         "                    for at the terminal (not echoed) or read from standard input\n"
         "  --create          allow a --store name the plug-in does not read\n"
         "The CA certificates in the file go to CA, a self-issued one to Root. The key is put\n"
         "in its container not exportable. The password is never taken from the command line.\n",
         {{"--store", true},
          {"--provider", true},
          {"--container", true},
          {"--keyspec", true},
          {"--password-file", true},
          {"--create", false}},
         1, {}, ImportPfx},
        {"list", "list the certificates of one store, or of every store the plug-in reads",
         "quillcert list [--store NAME]",
         "  --store NAME   only this store (any name; by default MY, ORVEN, CA, Root, Trust)\n"
         "Each certificate: serial number, whether a key is attached, its validity (marked\n"
         "[expired] or [not yet valid] when it is not valid now), subject and issuer.\n",
         {{"--store", true}}, 0, {}, List},
        {"show", "show the details of the certificates with a serial number",
         "quillcert show --serial HEX [--store NAME]",
         "  --serial HEX   hexadecimal, with or without colons (03:C0:1A or 03c01a)\n"
         "  --store NAME   only this store (by default every store the plug-in reads)\n",
         {{"--serial", true}, {"--store", true}}, 0, {"--serial"}, Show},
        {"delete", "remove the certificates with a serial number from a store, and their keys",
         "quillcert delete --store NAME --serial HEX [--keep-key] [--force]",
         "  --store NAME   the store\n"
         "  --serial HEX   hexadecimal, with or without colons, letter case ignored\n"
         "  --keep-key     keep the certificate's key container\n"
         "  --force        delete the key even when another certificate still uses it\n"
         "The key container goes with the certificate unless another certificate still names\n"
         "it (then nothing is deleted without --keep-key or --force). Keys on USB keys stay.\n",
         {{"--store", true}, {"--serial", true}, {"--keep-key", false}, {"--force", false}}, 0,
         {"--store", "--serial"}, Delete},
        {"keys", "list the key containers with their certificates, or delete one",
         "quillcert keys [--provider NAME] [--delete CONTAINER [--force]]",
         "  --provider NAME     only this provider's containers\n"
         "  --delete CONTAINER  delete the container (refused while a certificate uses it)\n"
         "  --force             delete it all the same\n"
         "Only keys kept on this computer are listed and deleted, not those on USB keys.\n",
         {{"--provider", true}, {"--delete", true}, {"--force", false}}, 0, {}, Keys},
        {"origins", "list, allow or remove the sites that may use Quillmark",
         "quillcert origins list | add ORIGIN | remove ORIGIN",
         "  list           your list and the administrator's, for every user\n"
         "  add ORIGIN     allow a site: https://host or https://host:port, without a path\n"
         "  remove ORIGIN  take it off your list\n"
         "Your list is allowed-origins in the Quillmark folder; the bridge reads it with the\n"
         "administrator's (/etc/quillmark/allowed-origins on Linux).\n",
         {}, kAnyPositional, {}, Origins},
        {"doctor", "check the installation, one line a check, with what to do",
         "quillcert doctor [--json]",
         "  --json   the checks as one JSON object\n"
         "Checks the module, the Quillmark folder and its stores, the keyring, pinentry, each\n"
         "installed browser's manifest and extension, the allowed origins, USB-key providers\n"
         "and token devices. Exit status: 0 all ok, 8 a warning at worst, 9 a failure.\n",
         {{"--json", false}}, 0, {}, Doctor},
        {"add-token-certs", "register the certificates on the USB keys present in MY",
         "quillcert add-token-certs [--provider NAME]",
         "  --provider NAME  only this provider (by default every USB-key provider)\n"
         "Each certificate gets its key's provider and container as its key, so signing with\n"
         "it goes through the USB key (which asks for its PIN). No PIN is asked for here.\n",
         {{"--provider", true}}, 0, {}, AddTokenCerts},
        {"journal", "list the journal of key use, newest first, or clear it",
         "quillcert journal [--since WHEN] [--origin ORIGIN] [--json] | --clear",
         "  --since WHEN     only records from then on: a UTC date and time (2026-12-31,\n"
         "                   2026-12-31T23:30[:15]) or a time back from now (30m, 12h, 7d)\n"
         "  --origin ORIGIN  only the records of this page origin (https://bank.example)\n"
         "  --json           a JSON array of records instead of text\n"
         "  --clear          remove every record\n"
         "Every use of a private key through the browser bridge, and every refusal, leaves a\n"
         "record: time, origin, method, outcome, the certificate, the SHA-256 of what was\n"
         "signed. Never the signed content, never a PIN. The oldest records go past 1 MiB.\n",
         {{"--since", true}, {"--origin", true}, {"--json", false}, {"--clear", false}},
         0, {}, ShowJournal},
    };
    // clang-format on
    return table;
}

// These numbers are plain text, not taken from the kExit constants, so a change to a code must be
// made here as well.
const char kExitCodes[] =
    "exit codes:\n"
    "  0  done (also when the certificate was already present)\n"
    "  1  the operation failed\n"
    "  2  bad command line\n"
    "  3  a file cannot be read or is not what the command takes\n"
    "  4  wrong PKCS#12 password\n"
    "  5  the store or its database cannot be opened\n"
    "  6  no certificate with that serial number\n"
    "  7  refused: a store name the plug-in does not read (see --create), a key still in use\n"
    "  8  doctor: a warning at worst;  9  doctor: a failure\n";

// The caller picks the stream: standard output when help was asked for, standard error when the
// command is missing.
void Overview(FILE* out) {
    fputs(
        "usage: quillcert COMMAND [OPTIONS]   (quillcert help COMMAND for its options)\n\n"
        "Puts certificates and keys where the Quillmark plug-in finds them.\n\ncommands:\n",
        out);
    // The width of 15 is the length of the longest name, add-token-certs. A longer name would push
    // its summary out of line.
    for (const Command& c : Commands())
        fprintf(out, "  %-15s %s\n", c.name, c.summary);
    fputs("\n  --help, -h  this text      --version  the version\n\n", out);
    fputs(kExitCodes, out);
}

void CommandHelp(const Command& c, FILE* out) {
    fprintf(out, "usage: %s\n\n%s.\n\n%s", c.usage, c.summary, c.details);
}

// Returns a pointer into the static table, which the caller must not free, or null for a name that
// is not in it.
const Command* Find(const std::string& name) {
    for (const Command& c : Commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

// Applied to the first argument only. The bare word help is left out of the later scan in main,
// where it could be a file name, as in "quillcert add --store MY help".
bool WantsHelp(const std::string& a) {
    return a == "--help" || a == "-h" || a == "help";
}

}  // namespace

// Settles everything that needs no command first, then finds the row and checks the arguments
// against it in order: help, options, required options, file count. Each failed check returns
// kExitUsage before the command has run, so a bad command line changes no store or key.
int main(int argc, char** argv) {
    // With no command there is no argv[1] to read, so this check must come first.
    if (argc < 2) {
        Overview(stderr);
        return kExitUsage;
    }
    std::string first = argv[1];
    if (first == "--version") {
        printf("quillcert %s\n", QUILL_VERSION);
        return kExitOk;
    }
    if (WantsHelp(first)) {
        // "quillcert help list" prints the help of list, while "quillcert help" alone prints the
        // general text. Words after the command name are ignored.
        if (argc > 2) {
            const Command* c = Find(argv[2]);
            if (c == nullptr) {
                fprintf(stderr, "quillcert: unknown command %s\n", argv[2]);
                return kExitUsage;
            }
            CommandHelp(*c, stdout);
        } else {
            Overview(stdout);
        }
        return kExitOk;
    }
    const Command* c = Find(first);
    if (c == nullptr) {
        fprintf(stderr, "quillcert: unknown command %s (quillcert --help lists them)\n",
                first.c_str());
        return kExitUsage;
    }
    // This runs before parsing, so "quillcert delete --help" prints help and succeeds although
    // --store and --serial are missing. It looks at every argument, so a -h given where an
    // option's value belongs also prints help.
    for (int i = 2; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            CommandHelp(*c, stdout);
            return kExitOk;
        }
    Args args;
    // Parsing starts at index 2, past the program name and the command. Only the options in this
    // command's row are passed along.
    if (!ParseArgs(argc, argv, 2, c->options, &args)) {
        fprintf(stderr, "usage: %s\n", c->usage);
        return kExitUsage;
    }
    // This comes before the file count, so "quillcert add" with nothing else is told about --store
    // first.
    for (const char* option : c->required)
        if (!args.Has(option)) {
            fprintf(stderr, "quillcert %s: %s is required\nusage: %s\n", c->name, option, c->usage);
            return kExitUsage;
        }
    // kAnyPositional is the largest size_t and stands for no fixed count, so it must be excluded
    // before comparing; origins uses it because "list" is one word and "add ORIGIN" is two. The
    // other rows take no file or one, which is why two messages are enough. A row taking two files
    // would need a third.
    if (c->positional != kAnyPositional && args.positional.size() != c->positional) {
        fprintf(stderr, "quillcert %s: %s\nusage: %s\n", c->name,
                c->positional == 0 ? "takes no file argument" : "takes one file argument",
                c->usage);
        return kExitUsage;
    }
    return c->run(args);
}

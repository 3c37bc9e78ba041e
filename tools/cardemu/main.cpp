// quill-cardemu: one emulated smart card, served to a pcscd through vsmartcard's virtual reader.
//
//   quill-cardemu --dir DIR --port PORT [--pin PIN] [--tries N] [--keys N] [--bits N]
//                 [--serial HEX] [--host HOST] [--wait SECONDS] [--trace]
//
// Runs in the foreground. The card is in the reader while the process runs: SIGTERM (or SIGINT)
// pulls it and ends the process; starting again on the same folder puts the same card back, with
// its keys, its serial number and its PIN retry counter. A new folder is filled at the first
// start (see card_folder.h); --pin, --tries, --keys, --bits and --serial apply to a new card
// only, as a card's PIN and serial are its own once it is made.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "card.h"
#include "card_folder.h"
#include "vpcd_link.h"

namespace {

constexpr char kUsage[] =
    "usage: quill-cardemu --dir DIR --port PORT [--pin PIN] [--tries N] [--keys N] [--bits N]\n"
    "                     [--serial HEX] [--host HOST] [--wait SECONDS] [--trace]\n";

struct Options {
    cardemu::CardSetup setup;
    std::string host = "127.0.0.1";
    int port = 0;
    int waitSeconds = 10;
    bool trace = false;
};

bool Number(const char* text, int low, int high, int* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--trace") {
            o->trace = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* v = argv[++i];
        bool ok = true;
        if (a == "--dir")
            o->setup.dir = v;
        else if (a == "--pin")
            o->setup.pin = v;
        else if (a == "--serial")
            o->setup.serial = v;
        else if (a == "--host")
            o->host = v;
        else if (a == "--port")
            ok = Number(v, 1, 65535, &o->port);
        else if (a == "--tries")
            ok = Number(v, 1, 15, &o->setup.tries);
        else if (a == "--keys")
            ok = Number(v, 1, 3, &o->setup.keys);
        else if (a == "--bits")
            ok = Number(v, 1024, 4096, &o->setup.bits);
        else if (a == "--wait")
            ok = Number(v, 0, 3600, &o->waitSeconds);
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "quill-cardemu: bad option %s %s\n", a.c_str(), v);
            return false;
        }
    }
    return !o->setup.dir.empty() && o->port != 0;
}

void Trace(bool on, const char* what, const std::vector<uint8_t>& bytes) {
    if (!on)
        return;
    std::fprintf(stderr, "%s", what);
    for (uint8_t b : bytes)
        std::fprintf(stderr, " %02x", b);
    std::fprintf(stderr, "\n");
}

// Serves the reader until it closes the link or a signal ends the card. The exit status.
int Serve(cardemu::Card& card, cardemu::VpcdLink& link, int signals, bool trace) {
    std::vector<uint8_t> atr, message, response;
    for (;;) {
        pollfd fds[2] = {{link.fd(), POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("quill-cardemu: poll");
            return 1;
        }
        if (fds[1].revents != 0) {
            signalfd_siginfo info;
            if (read(signals, &info, sizeof info) == sizeof info)
                std::printf("quill-cardemu: card pulled (signal %u)\n", info.ssi_signo);
            return 0;
        }
        int got = link.Receive(&message);
        if (got == 0) {
            std::printf("quill-cardemu: the reader closed the link\n");
            return 0;
        }
        if (got < 0) {
            std::fprintf(stderr, "quill-cardemu: reading from the reader: %s\n",
                         std::strerror(errno));
            return 1;
        }
        if (message.size() == 1) {
            switch (static_cast<cardemu::Control>(message[0])) {
                case cardemu::Control::kPowerOff:
                    card.PowerOff();
                    break;
                case cardemu::Control::kReset:
                    card.PowerOff();
                    atr = card.PowerOn();
                    break;
                case cardemu::Control::kPowerOn:
                    atr = card.PowerOn();
                    break;
                case cardemu::Control::kAtr:
                    if (atr.empty())
                        atr = card.PowerOn();
                    if (!link.Send(atr.data(), atr.size()))
                        return 1;
                    break;
            }
            continue;
        }
        Trace(trace, ">", message);
        response = card.Transfer(message);
        Trace(trace, "<", response);
        if (!link.Send(response.data(), response.size()))
            return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The signals that pull the card arrive on a descriptor, so none is lost between two reads.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int signals = signalfd(-1, &mask, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("quill-cardemu: signalfd");
        return 1;
    }

    std::string error;
    cardemu::CardFolder folder;
    if (!folder.Open(options.setup, &error)) {
        std::fprintf(stderr, "quill-cardemu: %s\n", error.c_str());
        return 1;
    }
    cardemu::Card card(&folder);
    if (!card.Start(&error)) {
        std::fprintf(stderr, "quill-cardemu: %s\n", error.c_str());
        return 1;
    }
    cardemu::VpcdLink link;
    if (!link.Connect(options.host, options.port, options.waitSeconds * 1000, &error)) {
        std::fprintf(stderr, "quill-cardemu: %s\n", error.c_str());
        return 1;
    }
    std::printf("quill-cardemu: card inserted (port %d, %zu keys, PIN tries %d of %d)\n",
                options.port, folder.nicknames().size(), folder.triesLeft(), folder.triesMax());
    int status = Serve(card, link, signals, options.trace);
    link.Close();
    return status;
}

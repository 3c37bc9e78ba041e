// Certificate, PKCS#12 and password files for quillcert.
#include "cert_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "util/encodings.h"

namespace quillcert {

bool ReadFile(const std::string& path, Bytes* data, std::string* error) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    // Cleared after a successful open, so data keeps its old content when the file cannot be
    // opened.
    data->clear();
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data->insert(data->end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on an error, and ferror tells the two apart.
    bool ok = ferror(f) == 0;
    // Kept before fclose, which may change errno.
    int reason = errno;
    fclose(f);
    if (!ok)
        *error = "cannot read " + path + ": " + strerror(reason);
    return ok;
}

// Results are appended to certs, and blocks decoded before a bad one remain there when false is
// returned.
bool CertificatesOf(const Bytes& file, std::vector<Bytes>* certs, std::string* error) {
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    // Built from iterators, so zero bytes in a DER file do not cut the text short.
    std::string text(file.begin(), file.end());
    size_t at = text.find(kBegin);
    if (at == std::string::npos) {
        // Nothing checks here that the bytes are a certificate. Any file without the BEGIN line is
        // passed on whole, and the store call in Add rejects what it cannot decode.
        certs->push_back(file);  // DER
        return true;
    }
    while (at != std::string::npos) {
        size_t start = at + strlen(kBegin);
        size_t end = text.find(kEnd, start);
        if (end == std::string::npos) {
            *error = "PEM block without its END line";
            return false;
        }
        std::string body = text.substr(start, end - start);
        BYTE* der = nullptr;
        int length = 0;
        if (b64decode(body.c_str(), &der, &length) != 0 || length <= 0) {
            *error = "PEM block is not valid base64";
            return false;
        }
        // The bytes are copied into certs before the decoder's buffer is freed.
        certs->emplace_back(der, der + length);
        free(der);
        // The search goes on from the END line, so text between blocks, such as a readable dump or
        // a key, is skipped.
        at = text.find(kBegin, end);
    }
    return true;
}

namespace {

constexpr size_t kMaxPassword = 1024;

// Reads one line from a descriptor a byte at a time, with no buffer of the C library that would
// keep the password after it is used; the line end is dropped.
bool ReadLine(int fd, std::string* line) {
    line->clear();
    line->reserve(kMaxPassword);  // never reallocated, so no copy is left behind
    char c;
    for (;;) {
#ifdef _WIN32
        int n = _read(fd, &c, 1);
#else
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n < 0)
            return false;
        if (n == 0 || c == '\n')
            break;
        if (line->size() < kMaxPassword)
            line->push_back(c);
    }
    volatile char* last = &c;
    *last = 0;
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return true;
}

#ifdef _WIN32
// While echo is off, Ctrl-C or Ctrl-Break puts the console's mode back before the program ends
// (with status 130 for Ctrl-C, as for an interrupt elsewhere).
HANDLE g_console = nullptr;
DWORD g_consoleMode = 0;

BOOL WINAPI OnConsoleBreak(DWORD event) {
    SetConsoleMode(g_console, g_consoleMode);
    if (event == CTRL_C_EVENT)
        ExitProcess(130);
    return FALSE;
}
#else
// While echo is off, a signal that ends the program, or stops it, must not leave the user's
// terminal without echo: its handler puts the terminal back first. Ctrl-C ends the program
// with status 130, as shells report an interrupt; the other ending signals are raised again
// with their default action. A stopped program takes echo away again when it is continued.
termios g_echoing;  // the terminal as it was
termios g_quiet;    // echo off
const int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2};
const int kStoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void Resignal(int signal_number) {
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal_number, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
}

void Handle(int signal_number, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int s : kEndingSignals)
        sigaddset(&action.sa_mask, s);
    for (int s : kStoppingSignals)
        sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, previous);
}

void OnEndingSignal(int signal_number) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_echoing);
    const char newline = '\n';
    if (write(STDERR_FILENO, &newline, 1) < 0) {
        // nothing more to do about it here
    }
    if (signal_number == SIGINT)
        _exit(130);
    Resignal(signal_number);
}

void OnStoppingSignal(int signal_number) {
    const int saved = errno;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_echoing);
    Resignal(signal_number);  // stopped here until continued
    Handle(signal_number, OnStoppingSignal, nullptr);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_quiet);
    errno = saved;
}

// The handlers above, in place while it exists; signals ignored before stay ignored.
class EchoGuard {
  public:
    EchoGuard() {
        size_t i = 0;
        for (int s : kEndingSignals)
            Install(s, OnEndingSignal, &m_previous[i++]);
        for (int s : kStoppingSignals)
            Install(s, OnStoppingSignal, &m_previous[i++]);
    }
    ~EchoGuard() {
        size_t i = 0;
        for (int s : kEndingSignals)
            sigaction(s, &m_previous[i++], nullptr);
        for (int s : kStoppingSignals)
            sigaction(s, &m_previous[i++], nullptr);
    }
    EchoGuard(const EchoGuard&) = delete;
    EchoGuard& operator=(const EchoGuard&) = delete;

  private:
    static void Install(int signal_number, void (*handler)(int), struct sigaction* previous) {
        sigaction(signal_number, nullptr, previous);
        if (previous->sa_handler != SIG_IGN)
            Handle(signal_number, handler, nullptr);
    }
    struct sigaction m_previous[sizeof kEndingSignals / sizeof kEndingSignals[0] +
                                sizeof kStoppingSignals / sizeof kStoppingSignals[0]];
};
#endif

// Reads the password at the terminal with echo switched off, the prompt on standard error.
bool ReadFromTerminal(const std::string& prompt, std::string* password) {
    fprintf(stderr, "%s", prompt.c_str());
    fflush(stderr);
#ifdef _WIN32
    g_console = GetStdHandle(STD_INPUT_HANDLE);
    bool console = GetConsoleMode(g_console, &g_consoleMode) != 0;
    if (console) {
        SetConsoleCtrlHandler(OnConsoleBreak, TRUE);
        SetConsoleMode(g_console, g_consoleMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    bool ok = ReadLine(0, password);
    if (console) {
        SetConsoleMode(g_console, g_consoleMode);
        SetConsoleCtrlHandler(OnConsoleBreak, FALSE);
    }
#else
    bool terminal = tcgetattr(STDIN_FILENO, &g_echoing) == 0;
    std::unique_ptr<EchoGuard> guard;
    if (terminal) {
        g_quiet = g_echoing;
        g_quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        g_quiet.c_lflag |= ECHONL;
        guard.reset(new EchoGuard);  // before echo goes off: no moment without a handler
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_quiet);
    }
    bool ok = ReadLine(STDIN_FILENO, password);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_echoing);
        guard.reset();
    } else {
        fputc('\n', stderr);
    }
#endif
    return ok;
}

}  // namespace

bool ReadPassword(const std::string& path, const std::string& prompt, std::string* password,
                  std::string* error) {
    if (path.empty()) {
#ifdef _WIN32
        bool terminal = _isatty(0) != 0;
#else
        bool terminal = isatty(STDIN_FILENO) != 0;
#endif
        bool ok = terminal ? ReadFromTerminal(prompt, password) : ReadLine(0, password);
        if (!ok)
            *error =
                std::string("cannot read the password from standard input: ") + strerror(errno);
        return ok;
    }
#ifdef _WIN32
    int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0) {
        *error = "cannot read the password file " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = ReadLine(fd, password);
    if (!ok)
        *error = "cannot read the password file " + path + ": " + strerror(errno);
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
    return ok;
}

void Wipe(std::string* secret) {
    // Volatile stores have to be carried out even though the string is cleared right after. For an
    // empty string the pointer stays null and the loop does not run.
    volatile char* p = secret->empty() ? nullptr : &(*secret)[0];
    for (size_t i = 0; i < secret->size(); ++i)
        p[i] = 0;
    secret->clear();
}

void Wipe(Bytes* secret) {
    volatile unsigned char* p = secret->data();
    for (size_t i = 0; i < secret->size(); ++i)
        p[i] = 0;
    secret->clear();
}

}  // namespace quillcert

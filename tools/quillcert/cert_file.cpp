// Certificate, PKCS#12 and password files for quillcert.
#include "cert_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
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
        // A signal can interrupt the wait for input before a byte arrives, in which case the read
        // is repeated.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n < 0)
            return false;
        // The end of input counts as a line end, so a file without a final newline works and an
        // empty one gives an empty password with success. n is tested first because c holds no new
        // byte when it is 0.
        if (n == 0 || c == '\n')
            break;
        // Bytes beyond kMaxPassword are read up to the line end but not stored, as growing the
        // string would move it and leave a copy behind.
        if (line->size() < kMaxPassword)
            line->push_back(c);
    }
    // The write goes through a volatile pointer so that the compiler cannot drop it as a store
    // nobody reads.
    volatile char* last = &c;
    *last = 0;
    // Files with CR LF line ends leave a CR before the newline, which would otherwise become part
    // of the password.
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return true;
}

// Reads the password at the terminal with echo switched off, the prompt on standard error.
bool ReadFromTerminal(const std::string& prompt, std::string* password) {
    fprintf(stderr, "%s", prompt.c_str());
    fflush(stderr);
#ifdef _WIN32
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a handle that is not a console, and then there is no mode to change
    // or restore.
    bool console = GetConsoleMode(in, &mode) != 0;
    if (console)
        SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    bool ok = ReadLine(0, password);
    if (console)
        SetConsoleMode(in, mode);
#else
    termios saved;
    bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With ECHO off the Enter key would not show either. ECHONL still echoes the newline, so
        // later output starts on its own line.
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH also discards input typed before echo went off, so it is not taken as the
        // start of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    bool ok = ReadLine(STDIN_FILENO, password);
    if (terminal)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    else
        fputc('\n', stderr);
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
        // Piped input is read without a prompt and without touching terminal settings, which lets
        // scripts supply the password.
        bool ok = terminal ? ReadFromTerminal(prompt, password) : ReadLine(0, password);
        if (!ok)
            *error = std::string("cannot read the password from standard input: ") +
                     strerror(errno);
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
    // The message is made before the descriptor is closed, while errno still belongs to the failed
    // read.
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

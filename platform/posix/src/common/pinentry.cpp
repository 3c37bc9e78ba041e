// The pinentry client: one dialog per PIN, spoken to over a socket pair as the program's standard
// input and output, in the Assuan protocol (a line per command, "OK" or "ERR code text" per
// answer, data in "D" lines with %XX escapes).
#include "pinentry.h"

#include <openssl/crypto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quill_hex.h"

extern char** environ;

namespace quill::posix {

bool Secret::Append(char c) {
    if (size_ + 1 >= kCapacity)
        return false;
    bytes_[size_++] = c;
    bytes_[size_] = '\0';
    return true;
}

void Secret::Clear() {
    OPENSSL_cleanse(bytes_, sizeof bytes_);
    size_ = 0;
}

std::string AssuanEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '\r' || c == '\n') {
            static const char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            out += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Assuan lines are at most 1000 bytes, the line feed included.
constexpr size_t kMaxLine = 1000;
// GPG_ERR_CANCELED and GPG_ERR_ASS_CANCELED, in the low 16 bits of an ERR code.
constexpr unsigned long kErrCanceled = 99;
constexpr unsigned long kErrAssCanceled = 277;

void Debug(const std::string& text) {
    OutputDebugStringA(("pinentry: " + text).c_str());
}

// One running pinentry and its end of the socket pair. The destructor says goodbye, closes the
// socket and reaps the process, on every path.
class Dialog {
  public:
    ~Dialog() {
        if (fd_ >= 0) {
            // Goodbye, then read whatever is left until the program closes its end.
            if (Send("BYE")) {
                shutdown(fd_, SHUT_WR);
                for (;;) {
                    ssize_t n = read(fd_, buffer_, sizeof buffer_);
                    if (n == 0 || (n < 0 && errno != EINTR))
                        break;
                }
            }
            close(fd_);
        }
        if (pid_ > 0) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        OPENSSL_cleanse(buffer_, sizeof buffer_);
        OPENSSL_cleanse(line_, sizeof line_);
    }

    DWORD Start() {
        const char* named = std::getenv("QUILLMARK_PINENTRY");
        const char* program = named != nullptr && *named != '\0' ? named : "pinentry";
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return NTE_FAIL;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, sv[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(program), nullptr};
        int spawned = posix_spawnp(&pid_, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(sv[1]);
        fd_ = sv[0];
        if (spawned != 0) {
            pid_ = 0;
            Debug(std::string("cannot run ") + program + ": " + std::strerror(spawned));
            return ERROR_FILE_NOT_FOUND;
        }
        // The greeting.
        return Await(nullptr);
    }

    bool Send(const std::string& line) {
        std::string out = line + "\n";
        const char* p = out.data();
        size_t left = out.size();
        while (left > 0) {
            ssize_t n = send(fd_, p, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            left -= static_cast<size_t>(n);
        }
        return true;
    }

    // Sends a command whose answer carries no data; options a pinentry does not know are
    // answered with ERR and do not matter.
    DWORD Command(const std::string& line) {
        if (!Send(line))
            return NTE_FAIL;
        return Await(nullptr);
    }

    // Reads answer lines up to OK or ERR, collecting D lines into *data when given.
    DWORD Await(Secret* data) {
        for (;;) {
            if (!ReadLine())
                return NTE_FAIL;
            if (std::strcmp(line_, "OK") == 0 || std::strncmp(line_, "OK ", 3) == 0)
                return ERROR_SUCCESS;
            if (std::strncmp(line_, "ERR ", 4) == 0) {
                unsigned long code = std::strtoul(line_ + 4, nullptr, 10) & 0xFFFF;
                return code == kErrCanceled || code == kErrAssCanceled
                           ? static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER)
                           : static_cast<DWORD>(NTE_FAIL);
            }
            if (std::strncmp(line_, "D ", 2) == 0) {
                if (data == nullptr || !Decode(line_ + 2, data))
                    return NTE_FAIL;
                continue;
            }
            if (std::strncmp(line_, "INQUIRE", 7) == 0) {
                // Nothing to give: end the inquiry empty.
                if (!Send("END"))
                    return NTE_FAIL;
                continue;
            }
            // Status ("S ...") and comment ("#") lines carry nothing we need.
        }
    }

  private:
    static bool Decode(const char* text, Secret* out) {
        for (const char* p = text; *p != '\0'; ++p) {
            char c = *p;
            if (c == '%') {
                int hi = HexDigitValue(p[1]);
                int lo = hi < 0 ? -1 : HexDigitValue(p[2]);
                if (lo < 0)
                    return false;
                c = static_cast<char>(hi * 16 + lo);
                p += 2;
            }
            if (c == '\0' || !out->Append(c))
                return false;
        }
        return true;
    }

    // The next line, without its line feed, into line_; false at the end of the stream, on an
    // error or for a line longer than the protocol allows.
    bool ReadLine() {
        size_t length = 0;
        for (;;) {
            for (; start_ < end_; ++start_) {
                char c = buffer_[start_];
                if (c == '\n') {
                    ++start_;
                    line_[length] = '\0';
                    return true;
                }
                if (length + 1 >= sizeof line_)
                    return false;
                line_[length++] = c;
            }
            ssize_t n = read(fd_, buffer_, sizeof buffer_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            start_ = 0;
            end_ = static_cast<size_t>(n);
        }
    }

    pid_t pid_ = 0;
    int fd_ = -1;
    char buffer_[512] = {};
    size_t start_ = 0, end_ = 0;
    char line_[kMaxLine + 1] = {};
};

}  // namespace

DWORD AskPin(const PinPrompt& prompt, Secret* pin) {
    pin->Clear();
    Dialog dialog;
    DWORD started = dialog.Start();
    if (started != ERROR_SUCCESS) {
        if (started == static_cast<DWORD>(NTE_FAIL))
            Debug("no greeting");
        return started;
    }
    // Where a terminal pinentry should draw, when there is a terminal.
    if (isatty(STDIN_FILENO)) {
        if (const char* tty = ttyname(STDIN_FILENO))
            dialog.Command(std::string("OPTION ttyname=") + tty);
        if (const char* term = std::getenv("TERM"))
            dialog.Command("OPTION ttytype=" + AssuanEscape(term));
    }
    struct {
        const char* command;
        const std::string& value;
    } settings[] = {{"SETTITLE ", prompt.title},
                    {"SETDESC ", prompt.description},
                    {"SETPROMPT ", prompt.prompt},
                    {"SETERROR ", prompt.error}};
    for (const auto& s : settings) {
        if (s.value.empty())
            continue;
        if (dialog.Command(s.command + AssuanEscape(s.value)) != ERROR_SUCCESS) {
            Debug(std::string("refused ") + s.command);
            return NTE_FAIL;
        }
    }
    if (prompt.repeat)
        dialog.Command("SETREPEAT");
    if (!dialog.Send("GETPIN"))
        return NTE_FAIL;
    DWORD got = dialog.Await(pin);
    if (got != ERROR_SUCCESS)
        pin->Clear();
    return got;
}

}  // namespace quill::posix

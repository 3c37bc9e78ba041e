// The card's folder: made with NSS's certutil (the key store libcacard reads), then read back.
#include "card_folder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace cardemu {
namespace {

// Serial length in bytes. It equals the length of the identifier that card.cpp overwrites in
// place, so the two must change together.
constexpr size_t kSerialBytes = 6;

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// An empty file still counts as read and gives empty text; Load then rejects it by its content.
bool ReadText(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// Writes a file whole under a temporary name, then renames it over the old one, so a card
// pulled (killed) mid-write keeps its previous counter instead of a torn one.
bool WriteText(const std::string& path, const std::string& text, mode_t mode) {
    // The temporary file sits in the same directory, so the rename stays within one file system
    // and replaces the old file in one step.
    std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // A short write counts as a failure, which leaves the old file in place.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that the descriptor is released even after a failed
    // write.
    ok = close(fd) == 0 && ok;
    return ok && rename(temporary.c_str(), path.c_str()) == 0;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Accepts exactly 12 digits in either case, with no spaces or prefix. Each pair makes one byte:
// "a7" is 10 * 16 + 7 = 167. On a bad digit *out may already hold the earlier bytes, so callers
// must not use it after false.
bool FromHex(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() != 2 * kSerialBytes)
        return false;
    out->clear();
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// A read that delivers fewer than size bytes sets the stream's fail state, so true means the whole
// buffer was filled.
bool RandomBytes(uint8_t* out, size_t size) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size)));
}

// Runs a program (no shell), its standard output into `output` when given. True when it exited 0.
bool Run(const std::vector<std::string>& args, const std::string& output, std::string* error) {
    // The pointers refer to the strings in args, which stay alive until the child has been started
    // and waited for.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                     output.empty() ? "/dev/null" : output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // Looks the program up in PATH and passes on this process's environment, which is how the NSS
    // variable set in Create reaches certutil. A failure is returned as an error number rather
    // than left in errno.
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *error = args[0] + ": " + std::strerror(spawned);
        return false;
    }
    int status = 0;
    // Waits again when a signal interrupts the wait, so status is not judged before the child has
    // ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = args[0] + " " + args[1] + " failed";
        return false;
    }
    return true;
}

}  // namespace

// Decides between making a card and reading one by the serial file alone, which Create writes
// last. Both ways end in Load, so a new card passes the same checks as an old one. For an existing
// card only setup.dir matters.
bool CardFolder::Open(const CardSetup& setup, std::string* error) {
    dir_ = setup.dir;
    // A directory that already exists is fine; a new one is open to its owner only.
    if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = dir_ + ": " + std::strerror(errno);
        return false;
    }
    if (!Exists(dir_ + "/serial")) {
        // A key store without a serial file means an earlier Create stopped midway. The folder is
        // refused rather than filled over.
        if (Exists(dir_ + "/cert9.db")) {
            *error = dir_ + ": a card folder left half made; remove it";
            return false;
        }
        if (!Create(setup, error))
            return false;
    }
    return Load(error);
}

// Checks the setup, makes the key store, then makes each key with its certificate and exports that
// certificate. The steps are chained through ok, so the first failure skips the rest but still
// reaches the removal of the password and noise files.
bool CardFolder::Create(const CardSetup& setup, std::string* error) {
    // OpenSC takes PINs of 4 to 8 characters for this card; the password file is one line.
    if (setup.pin.size() < 4 || setup.pin.size() > 8 ||
        setup.pin.find_first_of("\r\n") != std::string::npos) {
        *error = "a new card needs --pin with 4 to 8 characters";
        return false;
    }
    if (setup.tries < 1 || setup.tries > 15) {
        *error = "--tries must be 1 to 15";
        return false;
    }
    // Sized in advance because RandomBytes fills the existing bytes, while FromHex clears the
    // vector and appends.
    std::vector<uint8_t> serial(kSerialBytes);
    if (!setup.serial.empty() ? !FromHex(setup.serial, &serial)
                              : !RandomBytes(serial.data(), serial.size())) {
        *error = "--serial must be 12 hexadecimal digits";
        return false;
    }
    // NSS's key store costs every private-key operation its PBKDF2 count; the count is fixed
    // when the store is made, and one round is what a card's own chip would take.
    setenv("NSS_MAX_MP_PBE_ITERATION_COUNT", "1", 1);
    std::string db = "sql:" + dir_;
    std::string password = dir_ + "/.password", noise = dir_ + "/.noise";
    uint8_t random[64];
    bool ok = RandomBytes(random, sizeof random) && WriteText(password, setup.pin + "\n", 0600) &&
              WriteText(noise, std::string(reinterpret_cast<char*>(random), sizeof random), 0600);
    if (!ok)
        *error = dir_ + ": cannot write the card's files";
    ok = ok && Run({"certutil", "-N", "-d", db, "-f", password}, "", error);
    // Certificate serial numbers of their own, even for cards given one serial number.
    uint8_t seed[3];
    ok = ok && RandomBytes(seed, sizeof seed);
    // Multiplying by 4 leaves room for keys 1 to 3 under each seed: seed 1 gives base 4 and
    // certificate numbers 5, 6 and 7, while seed 2 starts at 9. Two different seeds therefore
    // never share a number.
    unsigned long base =
        ((static_cast<unsigned long>(seed[0]) << 16) | (seed[1] << 8) | seed[2]) * 4;
    for (int i = 1; ok && i <= setup.keys; ++i) {
        std::string nick = "key" + std::to_string(i);
        std::string subject = "CN=Card " + Hex(serial) + " key " + std::to_string(i);
        // The first run makes an RSA key pair and a self-signed certificate valid for 120 months,
        // taking the PIN and the random seed from files so that certutil does not prompt. The
        // second writes the certificate in DER form to standard output, which Run directs into
        // keyN.der; Load later finds the key by that file.
        ok = Run({"certutil",
                  "-S",
                  "-d",
                  db,
                  "-f",
                  password,
                  "-z",
                  noise,
                  "-n",
                  nick,
                  "-s",
                  subject,
                  "-x",
                  "-t",
                  "u,u,u",
                  "-k",
                  "rsa",
                  "-g",
                  std::to_string(setup.bits),
                  "-m",
                  std::to_string(base + static_cast<unsigned long>(i)),
                  "-v",
                  "120"},
                 "", error) &&
             Run({"certutil", "-L", "-d", db, "-n", nick, "-r"}, dir_ + "/" + nick + ".der", error);
    }
    unlink(password.c_str());
    unlink(noise.c_str());
    std::string tries = std::to_string(setup.tries);
    // The serial number last: it marks the folder as whole.
    return ok && WriteText(dir_ + "/pin-tries", tries + " " + tries + "\n", 0600) &&
           WriteText(dir_ + "/serial", Hex(serial) + "\n", 0600);
}

bool CardFolder::Load(std::string* error) {
    std::string text;
    // Only the first line counts, and a missing newline is accepted.
    if (!ReadText(dir_ + "/serial", &text) || !FromHex(text.substr(0, text.find('\n')), &serial_)) {
        *error = dir_ + "/serial: not 12 hexadecimal digits";
        return false;
    }
    // Zero tries left is valid and describes a blocked card, so a restart does not unblock it.
    if (!ReadText(dir_ + "/pin-tries", &text) ||
        std::sscanf(text.c_str(), "%d %d", &left_, &max_) != 2 || max_ < 1 || max_ > 15 ||
        left_ < 0 || left_ > max_) {
        *error = dir_ + "/pin-tries: not \"LEFT MAX\"";
        return false;
    }
    nicknames_.clear();
    // The nicknames follow from the certificate files present, so a gap is allowed: key1.der and
    // key3.der give key1 and key3.
    for (int i = 1; i <= 3; ++i) {
        std::string nick = "key" + std::to_string(i);
        if (Exists(dir_ + "/" + nick + ".der"))
            nicknames_.push_back(nick);
    }
    if (nicknames_.empty()) {
        *error = dir_ + ": no keys";
        return false;
    }
    return true;
}

// Both numbers share one line, so the maximum is written again with the count: after one wrong PIN
// out of three the file reads "2 3".
bool CardFolder::SetTriesLeft(int left) {
    left_ = left;
    return WriteText(dir_ + "/pin-tries", std::to_string(left_) + " " + std::to_string(max_) + "\n",
                     0600);
}

}  // namespace cardemu

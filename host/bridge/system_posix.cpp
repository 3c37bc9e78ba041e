// The bridge's system services on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge/system.h"
#include "home_folder.h"
#include "quillhost/system.h"

// The spawn call takes its environment as an argument; Child::Start passes this one so that the
// child sees the host's own variables.
extern char** environ;

namespace quill::bridge {

// Channel -----------------------------------------------------------------------------------------

bool Channel::Open(std::string* error) {
    // A peer that goes away must end a write with EPIPE, not end the host with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // The minimum of 3 keeps both copies clear of descriptors 0 to 2, since 0 and 1 are
    // overwritten below. Close-on-exec keeps the channel out of programs the host starts.
    in_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
    out_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Standard output becomes standard error, or the null device when there is none.
    bool toError = fcntl(2, F_GETFD) >= 0;
    if (in_ < 0 || out_ < 0 || null < 0 || dup2(toError ? 2 : null, 1) < 0 || dup2(null, 0) < 0) {
        *error = std::string("cannot set up the channel: ") + std::strerror(errno);
        return false;
    }
    close(null);
    return true;
}

Channel::Read Channel::ReadExact(void* buffer, size_t n) {
    auto* p = static_cast<char*>(buffer);
    size_t got = 0;
    // A read may return less than asked: for n = 10, reads of 4 and 6 bytes end the loop with got
    // = 10. For n = 0 nothing is read and the result is kOk.
    while (got < n) {
        ssize_t r = read(in_, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero is the end of the input, a negative value an error. Before the first byte both come
        // back as kEnd, after it both as kBroken.
        if (r <= 0)
            return got == 0 ? Read::kEnd : Read::kBroken;
        got += static_cast<size_t>(r);
    }
    return Read::kOk;
}

bool Channel::WriteAll(const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(out_, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Child -------------------------------------------------------------------------------------------

struct Child::Impl {
    pid_t pid = -1;
    int to = -1;    // its standard input
    int from = -1;  // its standard output
    // Output already read beyond the last line handed out; ReadLine searches it before reading
    // more.
    std::string pending;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Child> Child::Start(const std::string& program, std::string* error) {
    int in[2], out[2];
    // Close-on-exec covers all four ends, so the child keeps only the copies made on its 0 and 1.
    // If it inherited in[1], it would hold its own input open and never see it end.
    if (pipe2(in, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        return nullptr;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The program gets its own name as its single argument, and no shell takes part. A name
    // without a slash is looked up along PATH.
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    auto impl = std::make_unique<Impl>();
    int rc = posix_spawnp(&impl->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must go from this process: while out[1] stayed open here, reading out[0]
    // would not end when the child exits.
    close(in[0]);
    close(out[1]);
    // The spawn call returns its error number instead of setting errno, so the message is built
    // from rc.
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        *error = "cannot run " + program + ": " + std::strerror(rc);
        return nullptr;
    }
    impl->to = in[1];
    impl->from = out[0];
    return std::unique_ptr<Child>(new Child(std::move(impl)));
}

namespace {

// Waits up to ms milliseconds for the child to end and reaps it: true when it did. The wait ends
// as the child does (a pidfd, where the kernel has them), else by polls ever further apart, so a
// prompt program that ends at once costs no fixed sleep.
bool Reaped(pid_t pid, int ms) {
    int status;
#ifdef SYS_pidfd_open
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        struct pollfd ended = {pidfd, POLLIN, 0};
        int r;
        while ((r = poll(&ended, 1, ms)) < 0 && errno == EINTR) {
        }
        close(pidfd);
        if (r <= 0)
            return false;
        pid_t got;
        while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        return got == pid || errno == ECHILD;
    }
#endif
    for (long waited = 0, step = 50; waited < ms * 1000L;
         waited += step, step = step * 2 < 10000 ? step * 2 : 10000) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        usleep(static_cast<useconds_t>(step));
    }
    return false;
}

}  // namespace

Child::~Child() {
    close(impl_->to);
    close(impl_->from);
    if (Reaped(impl_->pid, 2000))  // two seconds to go after its input closed
        return;
    int status;
    kill(impl_->pid, SIGTERM);
    waitpid(impl_->pid, &status, 0);
}

bool Child::Write(std::string_view text) {
    while (!text.empty()) {
        // Writing to a child that has exited gives EPIPE, and so false, only because Channel::Open
        // ignores SIGPIPE; call that first.
        ssize_t w = write(impl_->to, text.data(), text.size());
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

bool Child::ReadLine(std::string* line) {
    for (;;) {
        // With "yes\nno" pending, this call returns "yes" and keeps "no" for the next. If the
        // output then ends, "no" is not returned, since it has no line feed.
        size_t nl = impl_->pending.find('\n');
        if (nl != std::string::npos) {
            *line = impl_->pending.substr(0, nl);
            impl_->pending.erase(0, nl + 1);
            return true;
        }
        if (impl_->pending.size() > 65536)
            return false;  // no prompt program says this much in one line
        char buffer[4096];
        ssize_t r = read(impl_->from, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        impl_->pending.append(buffer, static_cast<size_t>(r));
    }
}

bool AskWithMessageBox(const std::string&, const std::string&, bool* yes) {
    *yes = false;
    return false;
}

// Folders -----------------------------------------------------------------------------------------

std::string SystemAllowListPath() {
    return "/etc/quillmark/allowed-origins";
}

bool ReadConfigFile(const std::string& path, std::string* text) {
    constexpr size_t kLimit = 1 << 20;  // far more origins than any list holds
    std::string problem;
    const posix::ConfigFile read = posix::ReadConfigFile(path, kLimit, text, &problem);
    if (read == posix::ConfigFile::kRefused)
        std::fprintf(stderr, "quillmark-bridge: %s\n", problem.c_str());
    return read == posix::ConfigFile::kRead;
}

std::string UserHome() {
    std::string value;
    // An empty variable counts as unset. QUILLMARK_HOME is used as it stands, while the other two
    // get a subfolder: XDG_DATA_HOME=/data gives /data/quillmark. With none set the result is
    // empty, and PrivateFolder fails on that.
    if (host::GetEnvironment("QUILLMARK_HOME", &value) && !value.empty())
        return value;
    if (host::GetEnvironment("XDG_DATA_HOME", &value) && !value.empty())
        return value + "/quillmark";
    if (host::GetEnvironment("HOME", &value) && !value.empty())
        return value + "/.local/share/quillmark";
    return std::string();
}

// PrivateFile -------------------------------------------------------------------------------------

namespace {

// A folder of this user's alone: the runtime folder (XDG_RUNTIME_DIR), else the Quillmark home.
bool PrivateFolder(std::string* folder) {
    std::string dir;
    if (!host::GetEnvironment("XDG_RUNTIME_DIR", &dir) || dir.empty())
        dir = UserHome();
    if (dir.empty())
        return false;
    // The result is not looked at, because the folder usually exists and the checks below decide
    // either way. Missing parent folders are not made, so stat then fails.
    mkdir(dir.c_str(), 0700);
    struct stat st;
    // The mode must leave nothing to group and others: 0700 & 077 is 0 and passes, 0750 & 077 is
    // 050 and does not. An existing folder's mode is tested, not changed.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        return false;
    }
    *folder = dir;
    return true;
}

}  // namespace

std::unique_ptr<PrivateFile> PrivateFile::Create(std::string* error) {
    std::string folder;
    if (!PrivateFolder(&folder)) {
        *error =
            "no private folder for the file (XDG_RUNTIME_DIR or the Quillmark home, mode 0700)";
        return nullptr;
    }
    std::string name = folder + "/quillmark-file-XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    int fd = mkostemp(buffer.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        *error = std::string("cannot create the file: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<PrivateFile> file(new PrivateFile());
    file->path_ = buffer.data();
    file->created_ = file->path_;
    file->handle_ = fdopen(fd, "wb");
    if (file->handle_ == nullptr) {
        close(fd);
        *error = std::string("cannot open the file: ") + std::strerror(errno);
        return nullptr;  // the destructor removes it
    }
    return file;
}

PrivateFile::~PrivateFile() {
    if (handle_ != nullptr)
        std::fclose(static_cast<FILE*>(handle_));
    if (fd_ >= 0)
        close(fd_);
    if (!created_.empty())
        unlink(created_.c_str());
}

bool PrivateFile::Append(std::string_view bytes) {
    if (handle_ == nullptr)
        return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), static_cast<FILE*>(handle_)) != bytes.size())
        return false;
    // Counts bytes the stream accepted, some of which may still sit in its buffer; a failed write
    // adds nothing to the count.
    size_ += bytes.size();
    return true;
}

bool PrivateFile::Finish() {
    if (handle_ == nullptr)
        return false;
    FILE* written = static_cast<FILE*>(handle_);
    handle_ = nullptr;
    struct stat before;
    bool ok = std::fflush(written) == 0 && fstat(fileno(written), &before) == 0;
    ok = std::fclose(written) == 0 && ok;
    if (!ok)
        return false;
    // The same file again, read-only, then no name for it: nothing can replace or change what
    // is shown and signed (the writing descriptor is closed, and no one can open the file anew).
    int fd = open(created_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat after;
    if (fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
        !S_ISREG(after.st_mode) || static_cast<size_t>(after.st_size) != size_) {
        close(fd);
        return false;
    }
    std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
    if (access(byDescriptor.c_str(), R_OK) != 0) {
        // No /proc: the module reads it by its name in the private folder.
        fd_ = fd;
        return true;
    }
    unlink(created_.c_str());
    created_.clear();
    fd_ = fd;
    path_ = byDescriptor;
    return true;
}

bool PrivateFile::ReadAt(uint64_t offset, char* buffer, size_t n, size_t* got) {
    *got = 0;
    if (fd_ < 0)
        return false;
    for (;;) {
        ssize_t r = pread(fd_, buffer, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        *got = static_cast<size_t>(r);
        return true;
    }
}

}  // namespace quill::bridge

// quill-tokensim DIR CONFIG: serves the simulated tokens of CONFIG as devices under DIR, where
// the POSIX layer finds them when QUILLMARK_TOKEN_SIM=DIR (tests and the demo only). Each token
// gets DIR/NAME with its SCSI identity ("vendor", "model", "rev", "serial", "dma_alignment"), the
// socket "sg" the layer opens, and "log" with one line per command it saw (see token_model.h).
// DIR/ready appears once every device listens. SIGTERM or SIGINT ends it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "scsi_sim_wire.h"
#include "token_model.h"

namespace {

namespace wire = quill::posix::scsi_sim;

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

struct Device {
    std::unique_ptr<tokensim::Token> token;
    std::string dir;
    int listener = -1;
};

struct Client {
    int fd;
    size_t device;
    int pid;
};

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text << "\n";
    return static_cast<bool>(out);
}

void AppendLog(const Device& device) {
    std::ofstream log(device.dir + "/log", std::ios::app);
    for (const std::string& line : device.token->TakeEvents())
        log << line << "\n";
}

int Listen(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int PeerPid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return 0;
    return static_cast<int>(credentials.pid);
}

// One request from a client; false when the client is gone or spoke out of turn.
bool Serve(Device& device, const Client& client) {
    std::vector<uint8_t> message(sizeof(wire::SimRequest) + wire::kMaxTransfer);
    const ssize_t got = recv(client.fd, message.data(), message.size(), 0);
    if (got < static_cast<ssize_t>(sizeof(wire::SimRequest)))
        return false;
    wire::SimRequest request;
    std::memcpy(&request, message.data(), sizeof request);
    const size_t outLength = static_cast<size_t>(got) - sizeof request;
    if (request.magic != wire::kMagic || request.cdbLength > sizeof request.cdb ||
        request.transferLength > wire::kMaxTransfer ||
        (request.direction == wire::kToDevice && outLength != request.transferLength))
        return false;
    const tokensim::ScsiResult result =
        device.token->Execute(client.pid, request.direction == wire::kFromDevice, request.cdb,
                              request.cdbLength, message.data() + sizeof request, outLength,
                              request.direction == wire::kFromDevice ? request.transferLength : 0);
    AppendLog(device);
    wire::SimReply reply{};
    reply.magic = wire::kMagic;
    reply.scsiStatus = result.status;
    reply.dataLength = static_cast<uint32_t>(result.data.size());
    std::vector<uint8_t> answer(sizeof reply);
    std::memcpy(answer.data(), &reply, sizeof reply);
    answer.insert(answer.end(), result.data.begin(), result.data.end());
    return send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(answer.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quill-tokensim DIR CONFIG\n");
        return 2;
    }
    const std::string root = argv[1];
    std::ifstream in(argv[2]);
    std::vector<tokensim::TokenConfig> configs;
    std::string error;
    if (!in || !tokensim::ParseConfig(in, &configs, &error)) {
        std::fprintf(stderr, "quill-tokensim: %s: %s\n", argv[2],
                     error.empty() ? "cannot read" : error.c_str());
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    mkdir(root.c_str(), 0700);

    std::vector<Device> devices;
    for (tokensim::TokenConfig& config : configs) {
        Device device;
        device.dir = root + "/" + config.name;
        mkdir(device.dir.c_str(), 0700);
        bool ok = WriteFile(device.dir + "/vendor", config.vendor) &&
                  WriteFile(device.dir + "/model", config.product) &&
                  WriteFile(device.dir + "/rev", config.revision) &&
                  WriteFile(device.dir + "/serial", config.usbSerial);
        if (ok && config.dmaAlignment != "none")
            ok = WriteFile(device.dir + "/dma_alignment", config.dmaAlignment);
        if (ok && config.open != tokensim::TokenConfig::Open::kMissing) {
            device.listener = Listen(device.dir + "/sg");
            ok = device.listener >= 0;
        }
        if (!ok) {
            std::fprintf(stderr, "quill-tokensim: cannot set up %s: %s\n", device.dir.c_str(),
                         std::strerror(errno));
            return 1;
        }
        device.token = std::make_unique<tokensim::Token>(std::move(config));
        devices.push_back(std::move(device));
    }
    if (!WriteFile(root + "/ready", std::to_string(getpid())))
        return 1;

    std::vector<Client> clients;
    while (!g_stop) {
        std::vector<pollfd> fds;
        for (const Device& device : devices)
            fds.push_back({device.listener, POLLIN, 0});  // -1 is ignored by poll
        for (const Client& client : clients)
            fds.push_back({client.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 200) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        const size_t polled = clients.size();
        for (size_t i = 0; i < devices.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            const int fd = accept4(devices[i].listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const bool denied =
                devices[i].token->config().open == tokensim::TokenConfig::Open::kDenied;
            const wire::SimOpenReply reply{wire::kMagic, denied ? 1u : 0u};
            if (send(fd, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply || denied) {
                close(fd);
                continue;
            }
            clients.push_back({fd, i, PeerPid(fd)});
        }
        std::vector<Client> kept;
        for (size_t i = 0; i < polled; ++i) {
            const short events = fds[devices.size() + i].revents;
            if (events != 0 && !Serve(devices[clients[i].device], clients[i])) {
                close(clients[i].fd);
                continue;
            }
            kept.push_back(clients[i]);
        }
        // Clients accepted in this round were not polled yet; keep them too.
        for (size_t i = polled; i < clients.size(); ++i)
            kept.push_back(clients[i]);
        clients.swap(kept);
    }
    for (const Client& client : clients)
        close(client.fd);
    for (const Device& device : devices) {
        if (device.listener >= 0) {
            close(device.listener);
            unlink((device.dir + "/sg").c_str());
        }
    }
    return 0;
}

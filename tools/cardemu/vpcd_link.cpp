// The TCP side of the reader link. vpcd writes a message's length and its payload separately, so
// both ends must disable the small-packet delays: without TCP_NODELAY here and TCP_QUICKACK before
// every read, each exchange waits for a delayed acknowledgement (~40 ms on loopback).
#include "vpcd_link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace cardemu {

VpcdLink::~VpcdLink() {
    Close();
}

// Resetting fd_ makes a second call do nothing, as when main closes the link and the destructor
// follows.
void VpcdLink::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// Tries each address the host resolves to, then repeats the round every 20 ms until waitMs has
// passed, so the reader's side may start later than the card.
bool VpcdLink::Connect(const std::string& host, int port, int waitMs, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        *error = host + ": " + gai_strerror(rc);
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    int lastErrno = 0;
    for (;;) {
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                // Saved at once, because the later close and sleep calls may change errno before
                // the message is built.
                lastErrno = errno;
                continue;
            }
            if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                fd_ = fd;
                freeaddrinfo(found);
                return true;
            }
            lastErrno = errno;
            close(fd);
        }
        // Tested after a full round, so a wait of 0 still makes one attempt at each address.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    freeaddrinfo(found);
    *error = "cannot connect to " + host + ":" + service + ": " + std::strerror(lastErrno);
    return false;
}

// Returns true only with all size bytes read. On false, *closed tells an ended connection from an
// error left in errno. An interruption before the first byte is reported as EINTR; a later one is
// retried.
bool VpcdLink::ReadExactly(uint8_t* out, size_t size, bool* closed) {
    size_t got = 0;
    while (got < size) {
        int on = 1;
        // Linux does not keep this option set permanently, hence the call before each read.
        setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        ssize_t n = read(fd_, out + got, size - got);
        if (n == 0) {
            *closed = true;
            return false;
        }
        if (n < 0) {
            // A signal between the two halves of a message is not the end of it.
            if (errno == EINTR && got > 0)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// Returns 1 for a message, 0 when the peer closed the link and -1 on an error.
int VpcdLink::Receive(std::vector<uint8_t>* message) {
    uint8_t header[2];
    bool closed = false;
    if (!ReadExactly(header, sizeof header, &closed))
        return closed ? 0 : -1;
    // The length is big-endian: 01 05 means 261 bytes. A length of 0 gives an empty message and
    // still returns 1.
    size_t size = (size_t{header[0]} << 8) | header[1];
    message->resize(size);
    if (size > 0 && !ReadExactly(message->data(), size, &closed)) {
        // The header is already consumed here, so a caller that retried on EINTR would take
        // payload bytes for a length.
        if (errno == EINTR)
            errno = EIO;  // half a message cannot be taken up again
        return closed ? 0 : -1;
    }
    return 1;
}

// The length field has two bytes, so anything above 65535 is refused before a byte goes out.
bool VpcdLink::Send(const uint8_t* data, size_t size) {
    if (size > 0xFFFF)
        return false;
    // Length and payload share one buffer, so they can leave together instead of as two small
    // packets.
    std::vector<uint8_t> out(size + 2);
    out[0] = static_cast<uint8_t>(size >> 8);
    out[1] = static_cast<uint8_t>(size & 0xFF);
    std::memcpy(out.data() + 2, data, size);
    size_t sent = 0;
    while (sent < out.size()) {
        // May take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error return instead of a SIGPIPE that would end the process.
        ssize_t n = send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace cardemu

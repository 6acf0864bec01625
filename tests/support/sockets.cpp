/*
 * Wraps POSIX socket calls into helpers that tests use while acting as an application: connecting
 * with a time-out, sending whole buffers, receiving streams, lines and datagrams, and closing by
 * half-shutdown or by reset. Every receive polls first, so a silent peer ends in a time-out
 * instead of a hang. Two helpers run python3 through popen to produce seeded random bytes and a
 * SHA-256 digest, and one raises the open-file limit.
 */
#include "support/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmtest {

namespace {

// Zeroes ss first so fields not set here, such as the IPv6 flow label and scope id, are zero.
// Returns the length connect must be given: sizeof(sockaddr_in) for IPv4, sizeof(sockaddr_in6) for
// anything else.
socklen_t to_sockaddr(const qm::SocketAddr& a, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (a.ip.is_v4()) {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        s->sin_port = htons(a.port);
        auto b = a.ip.to_v4().to_bytes();
        std::memcpy(&s->sin_addr, b.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    auto b = a.ip.to_v6().to_bytes();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    return sizeof(sockaddr_in6);
}

// True only when poll reports an event before timeout_ms; a time-out and a poll error both give
// false. Error and hang-up conditions also count as events, so a following recv sees the end of
// stream or the error.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

// The socket starts non-blocking only so that connect can be bounded by timeout_ms. An immediate
// failure, a time-out or a pending SO_ERROR each returns an empty UniqueFd, with the cause stored
// in errno_out when it is given.
qm::UniqueFd tcp_connect(const qm::SocketAddr& to, int timeout_ms, int* errno_out, int receive_buffer) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(to, ss);
    qm::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Before the connection, so that the window the application offers is small from the start.
    if (receive_buffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
    if (rc != 0 && errno != EINPROGRESS) {
        if (errno_out) *errno_out = errno;
        return {};
    }
    if (rc != 0) {
        // Writability after EINPROGRESS only means the attempt finished; SO_ERROR tells whether it
        // succeeded.
        if (!wait_for(fd.get(), POLLOUT, timeout_ms)) {
            if (errno_out) *errno_out = ETIMEDOUT;
            return {};
        }
        int err = 0;
        socklen_t el = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el);
        if (err) {
            if (errno_out) *errno_out = err;
            return {};
        }
    }
    // FIONBIO with 0 clears non-blocking mode, so the caller's send and recv calls block.
    int flags = 0;  // back to blocking
    ::ioctl(fd.get(), FIONBIO, &flags);
    return fd;
}

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL makes a closed peer an EPIPE failure
// rather than a SIGPIPE that would end the test process. A false result may follow a partial send.
bool send_all(int fd, const void* data, size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

// The time-out applies to each wait, not to the whole read: a peer that sends a little every few
// seconds keeps the loop going. Only an orderly end of stream (recv returns 0) yields the
// collected bytes.
std::optional<std::string> recv_all(int fd, int timeout_ms, int* errno_out) {
    std::string out;
    char buf[65536];
    for (;;) {
        if (!wait_for(fd, POLLIN, timeout_ms)) {
            if (errno_out) *errno_out = ETIMEDOUT;
            return std::nullopt;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno_out) *errno_out = errno;
            return std::nullopt;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Reads a byte at a time so nothing after the newline is taken from the socket. The newline is
// dropped but a '\r' before it is kept; an end of stream before any newline discards the partial
// line and gives none.
std::optional<std::string> recv_line(int fd, int timeout_ms) {
    std::string out;
    char c;
    for (;;) {
        if (!wait_for(fd, POLLIN, timeout_ms)) return std::nullopt;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return out;
        out += c;
    }
}

void shut_write(int fd) { ::shutdown(fd, SHUT_WR); }

// Linger on with a zero time makes the close drop unsent data and send a reset instead of a normal
// close.
void reset_close(qm::UniqueFd fd) {
    linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.reset();
}

// Connecting fixes the peer, so plain send and recv work and datagrams from other addresses are
// not received. Empty when connect fails.
qm::UniqueFd udp_connect(const qm::SocketAddr& to) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(to, ss);
    qm::UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
    return fd;
}

// One datagram per call; the 64 KiB buffer covers the largest UDP payload, and an empty datagram
// gives an empty string.
std::optional<std::string> udp_recv(int fd, int timeout_ms) {
    if (!wait_for(fd, POLLIN, timeout_ms)) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// The seed and count are spliced into the Python program, which writes r.randbytes in chunks of at
// most 65536 bytes. Everything up to end of file is kept; a popen failure gives an empty string
// and the exit status is not checked.
std::string python_random_bytes(size_t count, int seed) {
    std::string cmd = "python3 -c 'import random,sys\nr=random.Random(" + std::to_string(seed) + ")\nleft=" +
                      std::to_string(count) +
                      "\nwhile left>0:\n n=min(left,1<<16)\n sys.stdout.buffer.write(r.randbytes(n))\n left-=n'";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The data goes through a mkstemp file whose path is passed as an argument, so the bytes never
// appear in the command line. Trailing CR and LF are stripped from the digest; a failure anywhere
// gives an empty or short string.
std::string python_sha256(const std::string& data) {
    char path[] = "/tmp/qmtest-sha-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return {};
    for (size_t off = 0; off < data.size();) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    ::close(fd);
    std::string cmd = std::string("python3 -c 'import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' ") + path;
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    ::unlink(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Sets both the soft and hard limit to n; the result of setrlimit is ignored.
void raise_fd_limit(size_t n) {
    rlimit r{n, n};
    ::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace qmtest

// Latency and idle-flow load for the benchmark script.
//
//   qm_flows serve PORT                  echo server on every address (IPv4
//                                        and IPv6); connections stay open until
//                                        the peer closes them
//   qm_flows pingpong ADDRESS PORT COUNT one connection, COUNT one-byte round
//                                        trips after a warm-up; prints the
//                                        median and the 99th percentile in
//                                        microseconds
//   qm_flows hold ADDRESS PORT N SECONDS opens N connections, each checked with
//                                        one echoed byte, prints "ready N",
//                                        keeps them idle for SECONDS, closes
//                                        them and prints "closed"
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "address.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Lifts the soft descriptor limit to the hard limit so serve and hold can keep many sockets open
// at once; if either call fails, the current limit stays.
void raise_open_files() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

int listen_on(int family, int port) {
    // Non-blocking, so the accept loop in serve can drain every pending connection and stop when
    // accept4 fails instead of blocking the event loop.
    int s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without IPV6_V6ONLY, a dual-stack IPv6 socket could claim the port for IPv4 as well and
    // clash with the IPv4 listener bound just before it.
    if (family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto any = qmbench::any_address(family, port);
    if (::bind(s, any.get(), any.length) != 0 || ::listen(s, 4096) != 0) {
        perror("listen");
        // A failed bind or listen ends the whole process, since serve cannot run without both
        // listeners.
        std::exit(1);
    }
    return s;
}

int serve(int port) {
    raise_open_files();
    // One thread handles every listener and connection through level-triggered epoll, so readiness
    // that is not fully consumed is reported again on the next wait.
    int ep = ::epoll_create1(0);
    std::vector<int> listeners{listen_on(AF_INET, port), listen_on(AF_INET6, port)};
    for (int s : listeners) {
        epoll_event ev{EPOLLIN, {.fd = s}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    }
    epoll_event events[256];
    char buf[65536];
    for (;;) {
        // A timeout of -1 waits indefinitely; the loop never returns.
        int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (std::find(listeners.begin(), listeners.end(), fd) != listeners.end()) {
                for (;;) {
                    int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
                    // Stops on any accept failure, normally EAGAIN once the backlog is empty.
                    if (c < 0) break;
                    int one = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event ev{EPOLLIN, {.fd = c}};
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                }
                continue;
            }
            // One read per wakeup; bytes left in the socket keep it readable and are echoed on a
            // later pass.
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got > 0) {
                // Echoes are small here; a full send buffer drops the rest.
                (void)::send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ::close(fd);
            }
        }
    }
}

int connect_to(const qmbench::Address& target) {
    int s = ::socket(target.family(), SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A 5 second receive timeout makes a stalled echo fail round_trip instead of hanging the
    // client.
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(s, target.get(), target.length) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool round_trip(int s) {
    // True only when one byte goes out and one byte comes back; a timeout, reset or peer close
    // gives false.
    char b = 'x';
    return ::send(s, &b, 1, MSG_NOSIGNAL) == 1 && ::recv(s, &b, 1, 0) == 1;
}

int pingpong(const qmbench::Address& target, int count) {
    int s = connect_to(target);
    if (s < 0) {
        perror("connect");
        return 1;
    }
    // 1000 unmeasured round trips warm the connection and both processes before timing starts.
    for (int i = 0; i < 1000; ++i) {
        if (!round_trip(s)) return 1;
    }
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (!round_trip(s)) return 1;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(s);
    std::sort(us.begin(), us.end());
    // Sorted samples give the median at index size/2 and the 99th percentile at size*99/100; with
    // COUNT 1000 these are indexes 500 and 990.
    printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
    return 0;
}

int hold(const qmbench::Address& target, int count, double seconds) {
    raise_open_files();
    std::vector<int> sockets;
    sockets.reserve(static_cast<size_t>(count));
    // Connections open one after another, each proven with an echo, so "ready" means every one of
    // them works.
    for (int i = 0; i < count; ++i) {
        int s = connect_to(target);
        if (s < 0 || !round_trip(s)) {
            fprintf(stderr, "connection %d failed\n", i);
            // An early failure returns without closing the sockets opened so far; they go away
            // when the process exits.
            return 1;
        }
        sockets.push_back(s);
    }
    printf("ready %d\n", count);
    // Flushing matters because stdout is fully buffered when piped, and the benchmark script waits
    // for this line.
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (int s : sockets) ::close(s);
    printf("closed\n");
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Reading argv[1] only when present lets a bare invocation fall through to the usage message.
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(atoi(argv[2]));
    // Numbers are read with atoi and atof, so text that is not numeric becomes 0.
    if ((mode == "pingpong" && argc == 5) || (mode == "hold" && argc == 6)) {
        auto target = qmbench::parse_address(argv[2], atoi(argv[3]));
        if (!target) {
            fprintf(stderr, "not an address: %s\n", argv[2]);
            return 2;
        }
        if (mode == "pingpong") return pingpong(*target, atoi(argv[4]));
        return hold(*target, atoi(argv[4]), atof(argv[5]));
    }
    fprintf(stderr, "usage: %s serve PORT | pingpong ADDRESS PORT COUNT | hold ADDRESS PORT N SECONDS\n", argv[0]);
    return 2;
}

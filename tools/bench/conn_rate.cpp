// Connection-rate load for the benchmark script.
//
//   qm_conn_rate serve PORT             accept on every address (IPv4 and IPv6);
//                                       per connection: read one byte, answer
//                                       with one byte, close
//   qm_conn_rate run ADDRESS PORT SECONDS CONCURRENCY [close]
//                                       open, exchange one byte and close
//                                       connections from CONCURRENCY threads
//                                       (with a reset, or an orderly close
//                                       after the server's with `close`);
//                                       prints completed connections per second
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "address.hpp"

namespace {

int serve(int port) {
    std::vector<std::thread> threads;
    for (int family : {AF_INET, AF_INET6}) {
        int s = ::socket(family, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto any = qmbench::any_address(family, port);
        if (::bind(s, any.get(), any.length) != 0 || ::listen(s, 4096) != 0) {
            perror("listen");
            return 1;
        }
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([s] {
                for (;;) {
                    int c = ::accept(s, nullptr, nullptr);
                    if (c < 0) continue;
                    char b;
                    if (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, MSG_NOSIGNAL);
                    ::close(c);
                }
            });
        }
    }
    for (auto& t : threads) t.join();
    return 0;
}

int run(const char* address, int port, double seconds, int concurrency, bool orderly) {
    auto target = qmbench::parse_address(address, port);
    if (!target) {
        fprintf(stderr, "not an address: %s\n", address);
        return 2;
    }
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < concurrency; ++i) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                int s = ::socket(target->family(), SOCK_STREAM, 0);
                timeval tv{2, 0};
                ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                // Close with a reset, as load tools do, so that ports are not
                // held in TIME-WAIT on this side; or after the server's own
                // close, which leaves no TIME-WAIT here either.
                if (!orderly) {
                    linger l{1, 0};
                    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                }
                char b = 'x';
                bool ok = ::connect(s, target->get(), target->length) == 0 &&
                          ::send(s, &b, 1, MSG_NOSIGNAL) == 1 && ::recv(s, &b, 1, 0) == 1 &&
                          (!orderly || ::recv(s, &b, 1, 0) == 0);
                ::close(s);
                (ok ? done : failed).fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%.0f connections/s (%ld done, %ld failed)\n", static_cast<double>(done) / elapsed, done.load(),
           failed.load());
    return failed > done / 100 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "serve") return serve(atoi(argv[2]));
    if ((argc == 6 || (argc == 7 && std::string(argv[6]) == "close")) && std::string(argv[1]) == "run") {
        return run(argv[2], atoi(argv[3]), atof(argv[4]), atoi(argv[5]), argc == 7);
    }
    fprintf(stderr, "usage: %s serve PORT | run ADDRESS PORT SECONDS CONCURRENCY [close]\n", argv[0]);
    return 2;
}

#include "sys/linux/stop_signals.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace qm::sys::linux::stop_signals {

namespace {

// Made once and never closed: a handler still running on another thread
// while the signals are let go must not write into a descriptor number that
// has meanwhile been given to something else.
int counter() {
    static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

std::atomic<int> g_fd{-1};

void on_signal(int) {
    const int saved = errno;
    const uint64_t one = 1;
    const int fd = g_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        ssize_t n = ::write(fd, &one, sizeof one);
        (void)n;  // a full counter has counted enough
    }
    errno = saved;
}

bool install(int signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

Caught catch_both() {
    const int fd = counter();
    if (fd < 0) return {};
    g_fd.store(fd);
    (void)take();
    Caught caught;
    caught.sigterm = install(SIGTERM);
    caught.sigint = install(SIGINT);
    return caught;
}

void ignore_both() {
    // The handler goes straight to "ignore": there is no moment at which
    // either signal has its default action.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
}

int descriptor() { return counter(); }

uint64_t take() {
    const int fd = counter();
    if (fd < 0) return 0;
    uint64_t count = 0;
    if (::read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 0;
    return count;
}

}  // namespace qm::sys::linux::stop_signals

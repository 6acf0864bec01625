/*
 * Creates or joins a TUN device in a forked child that keeps the descriptor open until it is
 * killed. A pipe carries the child's result, 0 or an errno, back to the parent; the constructor
 * blocks on it, so error() is settled once construction returns. The destructor kills and reaps
 * the child.
 */
#include "support/tun_holder.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace qmtest {

TunHolder::TunHolder(const std::string& name, bool multi_queue) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        error_ = errno;
        return;
    }
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // Copies at most one byte less than the field, so the name stays NUL-terminated; longer names
    // are cut short.
    std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (multi_queue ? IFF_MULTI_QUEUE : 0));

    pid_ = ::fork();
    if (pid_ == 0) {
        // Only system calls from here: the test process may have threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        // 0 on success, otherwise the errno of whichever of open or TUNSETIFF failed.
        int failure = fd < 0 ? errno : (::ioctl(fd, TUNSETIFF, &ifr) < 0 ? errno : 0);
        (void)!::write(ready[1], &failure, sizeof failure);
        if (failure != 0) ::_exit(1);
        // pause only returns for a caught signal, so the child waits here holding the device.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    if (pid_ < 0) {
        error_ = errno;
    } else if (::read(ready[0], &error_, sizeof error_) != static_cast<ssize_t>(sizeof error_)) {
        error_ = EIO;
    }
    ::close(ready[0]);
}

TunHolder::~TunHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Retries on EINTR so the killed child is always reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace qmtest

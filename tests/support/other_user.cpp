/*
 * Forks a child that drops to the nobody user and group, binds a unix socket at the path and
 * reports through the ready pipe. The child then blocks on the hold pipe until the parent closes
 * its end; end() closes that end and reaps the child.
 */
#include "support/other_user.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace qmtest {

OtherUsersSocket::OtherUsersSocket(const std::filesystem::path& path, bool listening) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed, so a path shorter than sun_path stays null-terminated.
    if (path.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    int ready[2], hold[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    if (::pipe(hold) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls in the child.
        ::close(ready[0]);
        ::close(hold[1]);
        // Groups and gid are dropped first; once the uid is nobody, the process could no longer
        // change them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(10);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        if (listening && ::listen(fd, 8) != 0) ::_exit(12);
        // Closing without unlinking leaves the socket file behind, stale and created by nobody.
        if (!listening) ::close(fd);
        if (::write(ready[1], "r", 1) != 1) ::_exit(13);
        // Holds on until the test closes its end of the pipe.
        char byte;
        while (::read(hold[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char byte = 0;
    bool up = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!up) {
        end();
        throw std::runtime_error("the other user's process could not bind " + path.string());
    }
}

OtherUsersSocket::~OtherUsersSocket() { end(); }

void OtherUsersSocket::end() {
    // Closing the hold pipe makes the child's read return 0, so it exits, and waitpid then reaps
    // it. Resetting both fields to -1 makes a second call do nothing.
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

}  // namespace qmtest

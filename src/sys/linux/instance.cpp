#include "sys/linux/instance.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "sys/linux/runtime_dir.hpp"

namespace qm::sys::linux {

namespace {

constexpr const char* kTarget = "quillmarrow_lib::sys::linux::instance";
constexpr auto kRetryStep = std::chrono::milliseconds(100);
// Files that keep vanishing under us: the limit of retries they get at once.
constexpr int kVanishedRetries = 100;
// How long a connected client may stay silent before the listener moves on.
constexpr int kRequestTimeoutSeconds = 2;

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.find('\0') != std::string::npos) {
        return Error(ErrorKind::InvalidInput, "the socket path holds a NUL byte");
    }
    if (p.size() >= sizeof addr.sun_path) {
        return Error(ErrorKind::InvalidInput,
                     format("the socket path is too long ({} bytes, at most {})", p.size(), sizeof addr.sun_path - 1));
    }
    std::memcpy(addr.sun_path, p.data(), p.size());
    return addr;
}

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

// Binds and listens. Returns the socket, or the error of the failing call.
Result<int> bind_listener(const sockaddr_un& addr) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::last_os();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        Error e = Error::last_os();
        ::close(fd);
        return e;
    }
    // The kernel caps the backlog at its own largest value.
    if (::listen(fd, INT_MAX) != 0) {
        Error e = Error::last_os();
        ::close(fd);
        ::unlink(addr.sun_path);
        return e;
    }
    return fd;
}

// The user of the process at the other end of a connection.
std::optional<uid_t> peer_user(int conn) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return cred.uid;
}

bool same_user(int conn) { return peer_user(conn) == ::geteuid(); }

// Who, if anyone, accepts connections at the address.
struct Probe {
    bool listening = false;
    std::optional<uid_t> user;  // the listener's user, when it could be learnt
};

Probe probe(const sockaddr_un& addr) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    Probe p;
    if (rc == 0) p = Probe{true, peer_user(fd)};
    ::close(fd);
    return p;
}

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// What sits at a path in a folder others may write to (the temporary folder)
// proves nothing unless it is our own: another user could put a socket there
// to keep us from ever taking the lock.
Status check_owner(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};  // gone meanwhile: the next bind tells
    if (st.st_uid == ::geteuid()) return {};
    return Error(ErrorKind::PermissionDenied,
                 format("{} belongs to another user (uid {})", quoted(path), st.st_uid));
}

bool read_show_request(int conn) {
    timeval tv{kRequestTimeoutSeconds, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(conn, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 && byte == instance::kShowRequest;
}

void serve(int fd, const std::function<void()>& callback) {
    for (;;) {
        int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            int err = errno;
            // The socket itself is unusable: nothing more will ever arrive.
            if (err == EBADF || err == EINVAL || err == ENOTSOCK) break;
            // Out of descriptors or memory: wait a little instead of spinning.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                std::this_thread::sleep_for(kRetryStep);
            }
            continue;
        }
        bool show = same_user(conn) && read_show_request(conn);
        ::close(conn);
        if (show) callback();
    }
    ::close(fd);
}

}  // namespace

Status instance::send_show_request(const std::filesystem::path& path) {
    auto addr = address_of(path);
    if (!addr) return std::move(addr).error();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::last_os();
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof addr.value());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        Error e = Error::last_os();
        ::close(fd);
        return e;
    }
    ssize_t sent;
    do {
        sent = ::send(fd, &kShowRequest, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    Error e = sent == 1 ? Error() : Error::last_os();
    ::close(fd);
    if (sent != 1) return e;
    return {};
}

namespace instance {

std::filesystem::path socket_path(const EnvLookup& env, uint32_t uid) { return runtime_file(env, uid, ".sock"); }

std::filesystem::path socket_path() { return runtime_file(".sock"); }

}  // namespace instance

Result<std::optional<Instance>> Instance::acquire(std::chrono::milliseconds wait) {
    return acquire_at(instance::socket_path(), wait);
}

Result<std::optional<Instance>> Instance::acquire_at(const std::filesystem::path& path,
                                                     std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    auto addr = address_of(path);
    if (!addr) return std::move(addr).error();
    int vanished = 0;
    for (;;) {
        auto fd = bind_listener(*addr);
        if (fd) return std::optional<Instance>(Instance(path, *fd));
        if (fd.error().os_code != EADDRINUSE) return std::move(fd).error();
        if (auto owned = check_owner(path); !owned) return std::move(owned).error();

        auto holder = probe(*addr);
        if (!holder.listening) {
            // Nobody listens there: whatever sits at the path is left over.
            if (::unlink(path.c_str()) == 0) continue;
            // Gone since the bind: a holder that left removes its file (a
            // probe then finds nobody) and a second start may have removed a
            // leftover. Either way the path is free to bind again.
            Error e = Error::last_os();
            if (e.os_code != ENOENT || ++vanished > kVanishedRetries) return e;
            continue;
        }
        if (holder.user != ::geteuid()) {
            return Error(ErrorKind::PermissionDenied,
                         holder.user ? format("{} is served by a process of another user (uid {})", quoted(path),
                                              *holder.user)
                                     : format("{} is served by a process whose user cannot be told", quoted(path)));
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<Instance>();
        std::this_thread::sleep_for(kRetryStep);
    }
}

Instance::Instance(Instance&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

Instance& Instance::operator=(Instance&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Instance::~Instance() { release(); }

void Instance::release() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    close_fd(fd_);
    fd_ = -1;
}

void Instance::on_show_requested(std::function<void()> callback) const {
    if (fd_ < 0) return;
    int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return;
    try {
        std::thread([dup, cb = std::move(callback)] { serve(dup, cb); }).detach();
    } catch (const std::exception& e) {
        ::close(dup);
        QM_WARN(kTarget, "could not start the show-request listener: {}", e.what());
    }
}

}  // namespace qm::sys::linux

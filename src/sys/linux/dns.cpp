/*
 * Runs resolvectl as a child process and turns its outcome into a Status; set_dns is built on top
 * of it as two such runs. Pipes carry the child's standard output and standard error, and its
 * standard input comes from /dev/null. drain reads both pipes until each one ends, and only then
 * does waitpid collect the exit status. Only standard error is kept, and only for the message of a
 * failed run. Fd and FileActions own the descriptors and the spawn actions, so every early return
 * releases them.
 */
#include "sys/linux/dns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "sys/linux/adapters.hpp"

extern char** environ;

namespace qm::sys::linux::dns {

namespace {

// Owns one descriptor, with -1 meaning empty; a move hands it over and leaves the source empty, so
// each descriptor is closed exactly once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

// Both ends carry O_CLOEXEC, so no spawned program inherits them. The dup2 actions in resolvectl
// give the child copies on descriptors 1 and 2, and those copies do not keep the flag.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return Error::last_os();
    Pipe p;
    p.read = Fd(fds[0]);
    p.write = Fd(fds[1]);
    return p;
}

// Not copyable, because the spawn file actions object is initialised once and must be destroyed
// once.
class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

// Reads both pipes to their ends; the child may fill either first.
// Standard output is read only so that the child never blocks on it.
std::string drain(int out_fd, int err_fd) {
    std::string err;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    char buf[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A pipe set to -1 has ended; it is skipped here, and poll ignores it.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                fds[i].fd = -1;  // ended (or failed): poll ignores it from now on
                continue;
            }
            if (i == 1) err.append(buf, static_cast<size_t>(got));
        }
    }
    return err;
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += args[i];
    }
    return out;
}

}  // namespace

Status resolvectl(const std::vector<std::string>& args) {
    auto out = make_pipe();
    if (!out) return std::move(out).error();
    auto err = make_pipe();
    if (!err) return std::move(err).error();

    FileActions actions;
    // The child reads from /dev/null, so it never waits for input from this process.
    if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0); rc != 0) {
        return Error::os(rc);
    }
    if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1); rc != 0) return Error::os(rc);
    if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2); rc != 0) return Error::os(rc);

    std::string program = "resolvectl";
    std::vector<char*> argv;
    argv.push_back(program.data());
    // posix_spawnp takes char* arguments. They point into these local copies, and into program,
    // all of which outlive the spawn call.
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
    // Only the child keeps the write ends, so the reads below see its end.
    out->write.reset();
    err->write.reset();
    if (rc != 0) return Error::os(rc);

    // The pipes are read before the wait; waiting first could stall if the child filled a pipe and
    // blocked on writing to it.
    std::string stderr_bytes = drain(out->read.get(), err->read.get());

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return Error::last_os();

    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    // A non-zero exit or a signal: the tool's own complaint tells what went wrong.
    std::string message = utf8::lossy(stderr_bytes);
    return Error(ErrorKind::Other, format("resolvectl {}: {}", joined(args), trim_ascii(message)));
}

namespace detail {

// The user check comes before any lookup or spawn, so a caller that is not root starts no child.
// An empty server list passes only the interface name to resolvectl.
Status set_dns(uid_t euid, uint32_t index, const std::vector<IpAddr>& servers) {
    if (euid != 0) return Error(ErrorKind::PermissionDenied, "only root may change systemd-resolved's settings");
    auto name = adapters::interface_name(index);
    if (!name) return Error(ErrorKind::NotFound, "the adapter is gone");

    std::vector<std::string> args{"dns", *name};
    for (const auto& server : servers) args.push_back(to_text(server));
    if (auto r = resolvectl(args); !r) return r;
    // Reached only when setting the servers succeeded.
    return resolvectl({"domain", *name, "~."});
}

}  // namespace detail

Status set_dns(uint32_t index, const std::vector<IpAddr>& servers) {
    return detail::set_dns(::geteuid(), index, servers);
}

}  // namespace qm::sys::linux::dns

// The single-instance lock: a unix-domain stream socket bound at a fixed
// per-user path. Whoever has bound it holds the lock, and a live holder
// proves itself by accepting connections. A second start sends the holder
// the one-byte show request "s" and ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/env.hpp"
#include "common/error.hpp"

namespace qm::sys::linux {

namespace instance {

// XDG_RUNTIME_DIR joined with "quillmarrow.sock" when the variable is set
// (also when empty); else the temporary folder (TMPDIR when set, also when
// empty, else "/tmp") joined with "quillmarrow-{uid}.sock".
std::filesystem::path socket_path();
std::filesystem::path socket_path(const EnvLookup& env, uint32_t uid);

// The byte a second start sends to ask the holder to show itself.
inline constexpr char kShowRequest = 's';

// Connects to the holder at the path, sends the show request and closes.
Status send_show_request(const std::filesystem::path& path);

}  // namespace instance

class Instance {
public:
    // Takes the lock at the socket path. None: another live instance of this
    // user holds it, also after `wait` has passed (retries every 100 ms; a
    // wait of zero probes once and never sleeps). A file of ours at the path
    // that nobody listens on is stale and removed; a file that vanishes
    // meanwhile (its holder has left) is no error, the bind is tried again.
    // An error: the socket could not be bound (other than "address in use"),
    // a stale file could not be removed, or what sits at the path belongs to
    // another user or is served by another user's process (it is left alone;
    // the text names the path).
    static Result<std::optional<Instance>> acquire(std::chrono::milliseconds wait);
    static Result<std::optional<Instance>> acquire_at(const std::filesystem::path& path,
                                                      std::chrono::milliseconds wait);

    Instance(Instance&& other) noexcept;
    Instance& operator=(Instance&& other) noexcept;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    // Removes the socket file, then closes the socket; errors are ignored.
    ~Instance();

    const std::filesystem::path& path() const { return path_; }

    // Serves show requests on a detached thread for the rest of the process:
    // the callback runs on that thread for each connection whose first byte
    // is the show request. Only connections from a process of the same user
    // are heard; a connection that stays silent is dropped after a short
    // while so that it cannot hold up later requests.
    void on_show_requested(std::function<void()> callback) const;

private:
    Instance(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    void release();

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace qm::sys::linux

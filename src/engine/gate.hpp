// The packet gate between the TUN device and the user-space stack. Writes
// pass straight to the device. Reads pass everything through except IPv6
// while the router has no link for IPv6: then a new TCP connection attempt
// is answered at once with a reset and UDP datagrams are dropped, so that
// applications fall back to IPv4 without waiting.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "engine/tun_device.hpp"

namespace qm::net {
class Router;
}

namespace qm::engine {

class Gate {
public:
    using Clock = std::chrono::steady_clock;
    // How long an answer of the router on IPv6 is reused.
    static constexpr auto kReevaluateAfter = std::chrono::seconds(1);

    Gate(TunDevice device, std::shared_ptr<net::Router> router,
         std::function<Clock::time_point()> clock = Clock::now);

    Gate(Gate&&) noexcept = default;
    Gate& operator=(Gate&&) noexcept = default;

    // Reads one packet that may pass into buf (its virtio header into hdr)
    // and returns its length; nullopt when nothing is ready now (poll fd()
    // for reading); 0 when the device reported end of file; an error is the
    // device's. A reply waiting to be written goes out first.
    Result<std::optional<size_t>> read(std::span<uint8_t> buf, VnetHdr& hdr);

    Status write(std::span<const iovec> pieces, const VnetHdr& hdr = {});
    Status write(std::span<const uint8_t> packet, const VnetHdr& hdr = {});

    int fd() const { return device_.fd(); }
    // Whether a reset reply still waits for the device to take it.
    bool has_pending() const { return pending_.has_value(); }

private:
    bool ipv6_online();

    TunDevice device_;
    std::optional<std::vector<uint8_t>> pending_;
    bool online_ = false;
    std::optional<Clock::time_point> evaluated_at_;
    std::shared_ptr<net::Router> router_;
    std::function<Clock::time_point()> clock_;
};

}  // namespace qm::engine

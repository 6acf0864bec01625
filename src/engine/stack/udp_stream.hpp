// The datagrams an application sends from one source to one destination, as
// one stream; what is sent on it goes back to the application.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"

namespace qm::engine {

namespace stack_detail {
struct UdpConn;
}

class UdpStream {
public:
    explicit UdpStream(std::shared_ptr<stack_detail::UdpConn> conn);
    UdpStream(UdpStream&&) noexcept = default;
    UdpStream& operator=(UdpStream&&) noexcept;
    ~UdpStream();

    const SocketAddr& source() const;
    const SocketAddr& destination() const;

    // The next datagram from the application, whole (it may be empty); none
    // at the end of the stream (the stack ended it after its idle time-out).
    asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> recv();

    // One datagram to the application, from the destination to the source,
    // whole (fragmented when the adapter's MTU needs it); it may be empty.
    Status send(std::span<const uint8_t> datagram);

private:
    void release();
    std::shared_ptr<stack_detail::UdpConn> conn_;
};

}  // namespace qm::engine

// The user-space TCP/IP stack on the adapter: it reads the applications'
// packets through the packet gate, terminates TCP connections in the TCP/IP
// engine and hands every captured flow to the accept loop as a stream. UDP
// becomes one datagram stream per (source, destination); packets of other
// protocols come out as they are.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "engine/gate.hpp"
#include "engine/raw_packet.hpp"
#include "engine/stack/tcp_stream.hpp"
#include "engine/stack/udp_stream.hpp"

namespace qm::engine {

struct StackConfig {
    uint32_t mtu = 1500;                                  // packets exchanged with the device
    std::chrono::seconds udp_timeout{60};                 // a UDP stream idle this long ends
    std::chrono::seconds tcp_timeout{1800};               // pushed back by every read and write
    // Bytes sent toward an application and not yet acknowledged: sending waits
    // while they reach this limit or the application's advertised window.
    uint32_t tcp_send_limit = 262144;
    // Bytes a connection holds toward its application beyond those: taken by
    // the stream and not yet sent. A writer waits while both are full.
    size_t tcp_send_buffer = 262144;
    // Connections between an application's SYN and the end of its handshake;
    // beyond this the oldest is reset.
    size_t max_half_open = 1024;
};

// A packet the stack does not take as IPv4 or IPv6.
struct NonIpPacket {
    std::vector<uint8_t> bytes;
};

using Accepted = std::variant<TcpStream, UdpStream, RawPacket, NonIpPacket>;

namespace stack_detail {
class Core;
}

class Stack {
public:
    // Starts the stack's packet task on the gate. Only one stack runs at a
    // time in a process.
    static Result<std::unique_ptr<Stack>> create(Gate gate, StackConfig config);

    // Releasing the stack ends its packet task, resets the connections it
    // still holds and closes the device.
    ~Stack();

    // The next flow, or the error that ended the packet task.
    asio::awaitable<Result<Accepted>> accept();

private:
    explicit Stack(std::shared_ptr<stack_detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<stack_detail::Core> core_;
};

}  // namespace qm::engine

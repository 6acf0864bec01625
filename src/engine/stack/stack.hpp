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
    // A port's listener is closed once the port has had no new connection
    // attempt for this long and holds no connection; the next attempt makes
    // a new one.
    std::chrono::seconds listener_idle{10};
};

// A packet the stack does not take as IPv4 or IPv6.
struct NonIpPacket {
    std::vector<uint8_t> bytes;
};

using Accepted = std::variant<TcpStream, UdpStream, RawPacket, NonIpPacket>;

namespace stack_detail {
class Core;
struct Inbox;
}  // namespace stack_detail

class Stack {
public:
    // Starts one packet task per gate, each with a TCP/IP engine of its own:
    // the gates are the queues of one device, and the kernel keeps both
    // directions of a flow on one queue, so each flow lives in one engine.
    // A process runs at most max_packet_tasks() packet tasks at a time.
    static Result<std::unique_ptr<Stack>> create(std::vector<Gate> gates, StackConfig config);
    static Result<std::unique_ptr<Stack>> create(Gate gate, StackConfig config);
    static size_t max_packet_tasks();

    // Releasing the stack ends its packet tasks, resets the connections they
    // still hold and closes the device.
    ~Stack();

    // The next flow from any queue, or the error that ended a packet task.
    asio::awaitable<Result<Accepted>> accept();

    // How many TCP and UDP flows each queue accepted so far.
    std::vector<size_t> accepted_per_queue() const;

private:
    Stack(std::vector<std::shared_ptr<stack_detail::Core>> cores, std::shared_ptr<stack_detail::Inbox> inbox)
        : cores_(std::move(cores)), inbox_(std::move(inbox)) {}
    std::vector<std::shared_ptr<stack_detail::Core>> cores_;
    std::shared_ptr<stack_detail::Inbox> inbox_;
};

}  // namespace qm::engine

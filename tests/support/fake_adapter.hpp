// The user-space stack over a fake adapter: one end of a SOCK_SEQPACKET pair
// stands for the TUN device, the test holds the other and plays the kernel
// side where applications live. A small TCP client on top opens connections
// to the stack by hand, one segment at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/fd.hpp"
#include "engine/packet.hpp"
#include "engine/stack/stack.hpp"
#include "net/links.hpp"
#include "net/router.hpp"
#include "rt/runtime.hpp"
#include "support/packets.hpp"
#include "support/run.hpp"

namespace qmtest {

class FakeAdapter {
public:
    explicit FakeAdapter(qm::engine::StackConfig config = {});
    ~FakeAdapter();
    FakeAdapter(const FakeAdapter&) = delete;
    FakeAdapter& operator=(const FakeAdapter&) = delete;

    // An application's packet, as the kernel hands it to the device.
    void send(const packets::Bytes& packet);
    // The next packet the stack wrote to the device (the virtio header taken
    // off), waiting up to `limit`.
    std::optional<packets::Bytes> receive(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
    // The next packet that parses as TCP or UDP and matches `wanted`; other
    // packets are skipped.
    std::optional<packets::Bytes> receive_where(const std::function<bool(const qm::engine::packet::Parsed&)>& wanted,
                                                std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

    // The stack's next flow; none when nothing came within `limit`.
    std::optional<qm::engine::Accepted> accept(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    // Runs a coroutine of a stream on the adapter's run time, to its end.
    template <class T>
    T run(asio::awaitable<T> work) {
        return qmtest::run(rt_, std::move(work), std::chrono::seconds(20));
    }
    // Releases the stack: its packet task ends and the device closes.
    void release() { stack_.reset(); }

    qm::rt::Runtime& runtime() { return rt_; }

private:
    qm::UniqueFd kernel_;
    std::shared_ptr<qm::net::Links> links_;
    std::shared_ptr<qm::net::Router> router_;
    qm::rt::Runtime rt_{1};
    std::unique_ptr<qm::engine::Stack> stack_;
};

// One application connection, driven by hand: the client's sequence numbers
// and what it has acknowledged.
struct TcpClient {
    FakeAdapter& adapter;
    qm::SocketAddr from;
    qm::SocketAddr to;
    uint32_t seq = 1000;  // the next sequence number the client sends
    uint32_t ack = 0;     // the next one it expects from the stack
    uint16_t window = 65535;

    // The three-way handshake; the stack's stream for it.
    qm::engine::TcpStream connect();
    // The SYN alone; its SYN-ACK is left to the caller.
    void open();
    void send(uint8_t flags, packets::Bytes payload = {});
    // The next segment of this connection with all of `flags` set (the
    // packet); its payload and FIN advance `ack`.
    std::optional<packets::Bytes> expect(uint8_t flags, std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
};

}  // namespace qmtest

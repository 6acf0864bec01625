#include "engine/stack/udp_stream.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "engine/packet.hpp"
#include "engine/stack/core.hpp"

namespace qm::engine {

using stack_detail::Command;
using stack_detail::UdpConn;

UdpStream::UdpStream(std::shared_ptr<UdpConn> conn) : conn_(std::move(conn)) {}

UdpStream& UdpStream::operator=(UdpStream&& o) noexcept {
    if (this != &o) {
        release();
        conn_ = std::move(o.conn_);
    }
    return *this;
}

UdpStream::~UdpStream() { release(); }

void UdpStream::release() {
    if (!conn_) return;
    auto conn = std::move(conn_);
    conn->core->post(Command{Command::Kind::UdpClose, nullptr, conn, {}, 0});
}

const SocketAddr& UdpStream::source() const { return conn_->source; }
const SocketAddr& UdpStream::destination() const { return conn_->destination; }

asio::awaitable<Result<std::optional<size_t>>> UdpStream::recv(std::span<uint8_t> buf) {
    auto& c = *conn_;
    for (;;) {
        {
            std::lock_guard lock(c.mutex);
            if (!c.queue.empty()) {
                auto& d = c.queue.front();
                size_t n = std::min(d.size(), buf.size());
                std::memcpy(buf.data(), d.data(), n);
                c.queue.pop_front();
                c.last_activity = stack_detail::now_ms();
                co_return std::optional<size_t>(n);
            }
            if (c.eof) co_return std::optional<size_t>();
        }
        co_await c.wake.wait();
    }
}

Status UdpStream::send(std::span<const uint8_t> datagram) {
    auto& c = *conn_;
    c.last_activity = stack_detail::now_ms();
    auto pkt = packet::udp_datagram(c.destination, c.source, datagram);
    if (!pkt) return pkt.error();
    return c.core->write_packet(*pkt);
}

}  // namespace qm::engine

/*
 * A move-only handle over a shared UDP connection record. recv drains the record's datagram queue
 * under its mutex and waits on the record's wake signal while the queue is empty and the stream
 * has not ended. send hands a datagram to the core with the record's addresses in reverse order.
 * Destruction or move assignment releases the handle by posting a close command that holds the
 * record.
 */
#include "engine/stack/udp_stream.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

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
    // Moving the pointer out first leaves conn_ empty, so a later release, such as the
    // destructor's after a move assignment, posts nothing.
    auto conn = std::move(conn_);
    conn->core->post(Command{Command::Kind::UdpClose, nullptr, conn, {}, 0});
}

const SocketAddr& UdpStream::source() const { return conn_->source; }
const SocketAddr& UdpStream::destination() const { return conn_->destination; }

asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> UdpStream::recv() {
    auto& c = *conn_;
    std::optional<std::vector<uint8_t>> datagram;
    for (;;) {
        {
            std::lock_guard lock(c.mutex);
            if (!c.queue.empty()) {
                datagram.emplace(std::move(c.queue.front()));
                c.queue.pop_front();
                c.queued_bytes -= datagram->size();
                c.last_activity = c.core->now_ms();
            }
            // The loop leaves only with a datagram or at end of stream; an empty queue before eof
            // waits for the wake and checks again.
            if (datagram || c.eof) break;
        }
        co_await c.wake.wait();
    }
    co_return datagram;
}

Status UdpStream::send(std::span<const uint8_t> datagram) {
    auto& c = *conn_;
    c.last_activity = c.core->now_ms();
    return c.core->send_datagram(c.destination, c.source, datagram);
}

}  // namespace qm::engine

#include "engine/udp.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace qm::engine::udp {

namespace {
constexpr const char* kTarget = "quillmarrow_lib::engine::udp";
// The largest datagram a UDP socket can receive.
constexpr size_t kMaxDatagram = 65535;
constexpr uint16_t kDnsPort = 53;
// Datagrams taken per wake-up, so that a flood on one flow leaves the
// worker's other flows their turn.
constexpr int kReadBatch = 64;

// Datagrams from the remote side are read whole into a buffer of the worker
// thread and handed to the application before the flow waits again, so one
// buffer serves every flow of the thread.
std::span<uint8_t> receive_buffer() {
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer) buffer = std::make_unique<uint8_t[]>(kMaxDatagram);
    return {buffer.get(), kMaxDatagram};
}
}  // namespace

asio::awaitable<void> handle(UdpStream app, std::shared_ptr<net::Router> router, std::shared_ptr<Flow> flow) {
    const SocketAddr dest = flow->destination;
    auto ex = co_await asio::this_coro::executor;

    auto bound = router->bind_udp(ex, dest.is_ipv6(), to_text(dest.ip));
    if (!bound) {
        QM_DEBUG(kTarget, "udp {}: {}", dest, bound.error().text);
        co_return;
    }
    auto& [lease, socket] = bound.value();
    asio::error_code ec;
    socket.connect(dest.udp(), ec);
    if (ec) {
        QM_DEBUG(kTarget, "udp {}: {}", dest, Error::from(ec).text);
        co_return;
    }
    flow->link_id.set(lease.link()->id());
    auto link = lease.link();
    auto meter = lease.meter();

    socket.non_blocking(true, ec);
    if (ec) {
        QM_DEBUG(kTarget, "udp {}: {}", dest, Error::from(ec).text);
        co_return;
    }
    uint32_t pending = 0;

    // From the application to the remote side, each datagram whole (empty
    // ones too). A datagram the socket refuses is lost, as UDP allows; the
    // flow goes on. Cut short by the other direction while it waits for the
    // application, it ends by the stream's wait throwing, which the group
    // below takes.
    auto upstream = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await app.recv();
            if (!r || !r->has_value()) co_return;
            const auto& datagram = **r;
            const size_t n = datagram.size();
            asio::error_code sec;
            co_await socket.async_send(asio::buffer(datagram), asio::redirect_error(asio::use_awaitable, sec));
            if (sec) continue;
            link->tx_bytes += n;
            flow->tx += n;
            flow->touch();
            ++pending;
        }
    };
    // From the remote side to the application, each datagram whole.
    auto downstream = [&]() -> asio::awaitable<void> {
        for (;;) {
            asio::error_code wec;
            co_await socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, wec));
            if (wec) co_return;
            for (int i = 0; i < kReadBatch; ++i) {
                asio::error_code rec;
                auto buf = receive_buffer();
                size_t n = socket.receive(asio::buffer(buf.data(), buf.size()), 0, rec);
                if (rec == asio::error::would_block || rec == asio::error::try_again) break;
                if (rec == asio::error::connection_reset) continue;
                if (rec) co_return;
                if (!app.send({buf.data(), n})) co_return;
                link->rx_bytes += n;
                meter->bytes += n;
                flow->rx += n;
                flow->touch();
                uint32_t old = pending;
                if (pending > 0) --pending;
                if (old <= 1 && dest.port == kDnsPort) co_return;
            }
        }
    };
    // The first direction to end ends the flow; the group waits for the
    // other one before the socket and the stream go.
    namespace x = asio::experimental;
    auto [order, up_thrown, down_thrown] =
        co_await x::make_parallel_group(asio::co_spawn(ex, upstream(), x::deferred),
                                        asio::co_spawn(ex, downstream(), x::deferred))
            .async_wait(x::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)up_thrown;
    (void)down_thrown;
}

}  // namespace qm::engine::udp

#include "engine/udp.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace qm::engine::udp {

namespace {
constexpr const char* kTarget = "quillmarrow_lib::engine::udp";
constexpr size_t kBuffer = 1500;
constexpr uint16_t kDnsPort = 53;
}  // namespace

asio::awaitable<void> handle(UdpStream app, std::shared_ptr<net::Router> router, std::shared_ptr<Flow> flow) {
    using namespace asio::experimental::awaitable_operators;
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

    std::vector<uint8_t> up(kBuffer), down(kBuffer);
    uint32_t pending = 0;

    // From the application to the remote side. A datagram the socket refuses
    // is lost, as UDP allows; the flow goes on.
    auto upstream = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await app.recv(up);
            if (!r || !r->has_value() || **r == 0) co_return;
            size_t n = **r;
            asio::error_code sec;
            co_await socket.async_send(asio::buffer(up.data(), n), asio::redirect_error(asio::use_awaitable, sec));
            if (sec) continue;
            link->tx_bytes += n;
            flow->tx += n;
            flow->touch();
            ++pending;
        }
    };
    // From the remote side to the application.
    auto downstream = [&]() -> asio::awaitable<void> {
        for (;;) {
            asio::error_code rec;
            size_t n = co_await socket.async_receive(asio::buffer(down), asio::redirect_error(asio::use_awaitable, rec));
            if (rec == asio::error::connection_reset) continue;
            if (rec && rec != asio::error::message_size) co_return;
            if (n > 0 && !app.send({down.data(), n})) co_return;
            link->rx_bytes += n;
            meter->bytes += n;
            flow->rx += n;
            flow->touch();
            uint32_t old = pending;
            if (pending > 0) --pending;
            if (old <= 1 && dest.port == kDnsPort) co_return;
        }
    };
    co_await (upstream() || downstream());
}

}  // namespace qm::engine::udp

// TCP flows: one task per captured connection. It checks that a link can
// carry the flow, reads the first bytes of web connections to learn the site,
// connects through the router, sends those bytes and relays both directions.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "engine/flows.hpp"
#include "engine/stack/tcp_stream.hpp"
#include "net/link.hpp"
#include "net/router.hpp"
#include "rt/notify.hpp"

namespace qm::engine::tcp {

// Where a relay counts what it carried: bytes sent upstream go to the link's
// and the flow's sent bytes, bytes delivered downstream to the link's and the
// flow's received bytes and to the flow's meter.
struct Counters {
    net::Link& link;
    net::Meter& meter;
    Flow& flow;

    void upstream(size_t n) const {
        link.tx_bytes += n;
        flow.tx += n;
    }
    void downstream(size_t n) const {
        link.rx_bytes += n;
        meter.bytes += n;
        flow.rx += n;
    }
};

// The task of one TCP flow. It holds the flow's guard itself, so that the
// flow leaves the table as the task's frame goes, after the stream and
// everything else the task holds, whether it returned or was cancelled (as
// spawn_flow would, at the cost of a frame more for every open flow).
asio::awaitable<void> handle(TcpStream stream, std::shared_ptr<net::Router> router, FlowGuard guard);

// The application's first bytes, read for up to 400 ms; none when the
// application side ended or failed first.
asio::awaitable<std::optional<std::vector<uint8_t>>> read_first(TcpStream& app, Flow& flow);

// Relays both directions until each has passed on its end of stream, a
// failure, or the close signal (which ends it as a failure).
asio::awaitable<Status> relay(TcpStream& app, asio::ip::tcp::socket& remote, const Counters& counters,
                              rt::Notify& close_signal);

}  // namespace qm::engine::tcp

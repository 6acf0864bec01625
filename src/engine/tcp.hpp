// TCP flows: one task per captured connection. It checks that a link can
// carry the flow, reads the first bytes of web connections to learn the site,
// connects through the router, sends those bytes and relays both directions.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "engine/flows.hpp"
#include "engine/stack/tcp_stream.hpp"
#include "net/router.hpp"
#include "rt/notify.hpp"

namespace qm::engine::tcp {

using Counter = std::function<void(size_t)>;

asio::awaitable<void> handle(TcpStream app, std::shared_ptr<net::Router> router, std::shared_ptr<Flow> flow);

// The application's first bytes, read for up to 400 ms; none when the
// application side ended or failed first.
asio::awaitable<std::optional<std::vector<uint8_t>>> read_first(TcpStream& app, Flow& flow);

// Relays both directions until the application's end of stream, a failure,
// or the close signal (which ends it as a failure).
asio::awaitable<Status> relay(TcpStream& app, asio::ip::tcp::socket& remote, Counter up, Counter down,
                              rt::Notify& close_signal);

}  // namespace qm::engine::tcp

// UDP flows: one task per (source, destination) datagram stream. It binds a
// socket on a link the router chooses and carries datagrams both ways until
// the application side ends, a transfer fails or, for DNS, every query has
// been answered.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "engine/flows.hpp"
#include "engine/stack/udp_stream.hpp"
#include "net/router.hpp"

namespace qm::engine::udp {

asio::awaitable<void> handle(UdpStream app, std::shared_ptr<net::Router> router, std::shared_ptr<Flow> flow);

}  // namespace qm::engine::udp

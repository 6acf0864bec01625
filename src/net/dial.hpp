// Sockets pinned to one link: bound to the link's device and its own address,
// so the kernel sends them through that device whatever the routing table
// says (the capture routes included).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "net/link.hpp"

namespace qm::net::dial {

// A non-blocking, close-on-exec socket of the given type and protocol, bound
// to the link's device (by the name discovery recorded for it, else looked up
// from its index) and to its IPv4 or IPv6 address with a port the kernel picks.
Result<UniqueFd> pinned_socket(const LinkInfo& link, bool ipv6, int type, int protocol);

// Whether a failure was this machine's own shortage (no descriptor, buffer or
// memory for a socket) rather than anything the network did.
bool is_local_shortage(const Error& e);

// A TCP connection through the link, with TCP_NODELAY, made within the time-out.
asio::awaitable<Result<asio::ip::tcp::socket>> tcp(LinkInfo link, SocketAddr dest, std::chrono::nanoseconds timeout);

}  // namespace qm::net::dial

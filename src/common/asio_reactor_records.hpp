// Where the run-time library keeps its record of each socket it watches.
//
// Asio's reactor makes one record per socket it watches at a time and keeps
// every record it ever made for reuse, for the life of the reactor. Made with
// plain `new`, those records land among the memory of the flows they served,
// and after a burst of flows has closed each surviving record pins a page
// that would otherwise go back to the system: thousands of records, that
// many pages. Here the records come from slabs of their own, packed
// together, so a burst leaves behind only the records themselves.
//
// This names the reactor's private record type through the library's own
// pool accessor: read only by the file that compiles the library's sources,
// before them, and checked against the library's version there.
#pragma once

#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/object_pool.hpp>
#include <asio/version.hpp>

static_assert(ASIO_VERSION == 102201, "the reactor record placement was written for Asio 1.22.1: check it again");

namespace asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking);

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* record);

}  // namespace asio::detail

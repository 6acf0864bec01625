// The engine's two tasks: the accept task, which hands every stream of the
// user-space stack to a flow task (through an acceptor on every worker, which
// starts the flow on its own thread), and the link-loss task, which tells the
// flows of links that are no longer usable to end.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "engine/flows.hpp"
#include "engine/stack/stack.hpp"
#include "net/links.hpp"
#include "net/router.hpp"
#include "rt/watch.hpp"

namespace qm::engine {

// Resolves once the stop watch reads true or its sender is gone.
asio::awaitable<void> stopped(rt::watch::Receiver<bool>& stop);

asio::awaitable<void> accept(std::unique_ptr<Stack> stack, std::shared_ptr<net::Router> router,
                             std::shared_ptr<Flows> flows, rt::watch::Receiver<bool> stop);

// Hands one stream on: a flow task for TCP and UDP, an echo task for other
// protocols, each started on `ex`; packets that are not IP are dropped.
void dispatch(asio::any_io_executor ex, Accepted stream, const std::shared_ptr<net::Router>& router,
              const std::shared_ptr<Flows>& flows);

asio::awaitable<void> close_flows_on_lost_links(std::shared_ptr<net::Links> links, std::shared_ptr<Flows> flows,
                                                rt::watch::Receiver<bool> stop);

}  // namespace qm::engine

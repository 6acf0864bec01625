// The running capture: the adapter with its addresses and capture routes,
// the loosened reverse-path filter, the user-space stack behind the packet
// gate, and the engine's two tasks (the accept task and the link-loss task).
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "engine/flows.hpp"
#include "net/links.hpp"
#include "net/router.hpp"

namespace qm::engine {

class Engine {
public:
    virtual ~Engine() = default;

    // Starts the engine with the DNS servers of the settings. Runs on the
    // asynchronous run time (it uses the blocking pool and spawns tasks).
    static asio::awaitable<Result<std::unique_ptr<Engine>>> start(std::vector<IpAddr> dns,
                                                                  std::shared_ptr<net::Links> links,
                                                                  std::shared_ptr<net::Router> router);

    // The engine's flow table, shared with its tasks.
    virtual const std::shared_ptr<Flows>& flows() const = 0;
    // Whether the accept task or the link-loss task has ended. Does not wait.
    virtual bool is_finished() const = 0;
    // Undoes the system changes and waits for the tasks, the flows' included:
    // once it returns, no flow task and no packet engine is left. The caller
    // bounds it with a time-out; an abandoned stop leaves the rest to the
    // release of the object.
    virtual asio::awaitable<void> stop() = 0;
};

}  // namespace qm::engine

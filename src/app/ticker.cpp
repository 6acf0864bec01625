#include "app/ticker.hpp"

#include <asio/this_coro.hpp>

#include "app/publish.hpp"
#include "app/state.hpp"
#include "app/ticks.hpp"
#include "net/health.hpp"
#include "rt/interval.hpp"
#include "rt/task.hpp"

namespace qm::app::ticker {

void spawn(AppHandle& handle, std::chrono::steady_clock::duration period) {
    auto& state = handle.state<AppState>();
    // Subscribed now, so the health task starts from the current value; it
    // ends when the state, and with it the sender, is released.
    rt::spawn(handle.executor(), net::health::run(state.links(), state.shutdown_receiver()));
    rt::spawn(handle.executor(), run(handle.shared_from_this(), period));
}

asio::awaitable<void> run(std::shared_ptr<AppHandle> handle, std::chrono::steady_clock::duration period) {
    rt::Interval interval(co_await asio::this_coro::executor, period);
    Ticks ticks(handle->state<AppState>());
    for (;;) {
        co_await interval.tick();
        auto& state = handle->state<AppState>();
        co_await ticks.tick(state);
        // Only tries the engine lock: a tick never waits for a start or stop.
        co_await state.check_engine();
        publish(*handle);
    }
}

}  // namespace qm::app::ticker

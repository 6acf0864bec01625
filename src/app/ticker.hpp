// The desktop's once-a-second ticker: the tick bookkeeping, the engine's
// liveness check and a publish, on a grid whose missed ticks are run back to
// back after a stall rather than skipped. The health task starts with it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "app/handle.hpp"

namespace qm::app::ticker {

inline constexpr std::chrono::steady_clock::duration kPeriod = std::chrono::seconds(1);

// Starts the health task over the state's links and the ticker task on the
// handle's run time, both for the life of the process, and returns at once.
// The AppState must be registered.
void spawn(AppHandle& handle, std::chrono::steady_clock::duration period = kPeriod);

// The ticker task itself; it never ends by itself. The first tick runs at
// once, so the tray and the popup get a status right after start-up.
asio::awaitable<void> run(std::shared_ptr<AppHandle> handle, std::chrono::steady_clock::duration period = kPeriod);

}  // namespace qm::app::ticker

/*
 * Out-of-line definition of the notification's wait on a receive.
 */
#include "rt/notify.hpp"

#include <asio/use_awaitable.hpp>

namespace qm::rt {

asio::awaitable<void> Notify::notified() { co_await channel_.async_receive(asio::use_awaitable); }

}  // namespace qm::rt

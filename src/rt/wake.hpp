// The thread-safe wake-up channel under the notification, watch and task
// primitives. (A payload is carried because this Asio version cannot build a
// channel whose only argument is the error code.)
#pragma once

#include <asio/experimental/concurrent_channel.hpp>

namespace qm::rt::detail {

using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

inline void wake(WakeChannel& ch) { ch.try_send(asio::error_code{}, true); }

}  // namespace qm::rt::detail

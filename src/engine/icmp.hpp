// Answers an application's IPv4 ping captured on the adapter: the same echo
// goes out over a link the router chooses, and its reply comes back to the
// application under the application's own identifier and sequence number.
// Every other packet the stack does not terminate is dropped unanswered.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "common/addr.hpp"
#include "engine/raw_packet.hpp"
#include "net/router.hpp"
#include "rt/runtime.hpp"

namespace qm::engine::icmp {

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kTtl = 64;
inline constexpr uint32_t kTimeoutMs = 4000;
// Echoes waiting at once, in the whole process. A request beyond it is
// dropped, as a busy network would: each one holds a blocking thread for up
// to the time-out, and the other half of the pool stays free for the
// program's own jobs (such as the re-discovery of the interfaces).
inline constexpr size_t kMaxOutstanding = rt::kBlockingThreads / 2;

// How the echo goes out over a link (sys::linux::icmp::icmp_echo; tests replace
// it): interface index, source, destination, data, TTL, time-out in ms, and
// the stop of the run time, which ends the wait early.
using Echo = std::function<std::optional<std::vector<uint8_t>>(
    uint32_t, const Ipv4Addr&, const Ipv4Addr&, std::span<const uint8_t>, uint8_t, uint32_t, std::stop_token)>;

// How many echoes wait now.
size_t outstanding();

// The echo reply (type 0, code 0) with the identifier and sequence bytes as
// the request carried them, the data and the checksum.
std::vector<uint8_t> echo_reply(std::span<const uint8_t, 4> idseq, std::span<const uint8_t> data);

// Handles one packet: an IPv4 echo request is answered through the packet's
// send-back operation once the echo over the chosen link got its reply; any
// other packet, a request beyond kMaxOutstanding, and every failure, leaves
// the application without an answer.
asio::awaitable<void> handle(RawPacket packet, std::shared_ptr<net::Router> router, Echo echo = {});

}  // namespace qm::engine::icmp

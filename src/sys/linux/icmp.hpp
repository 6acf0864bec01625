// ICMP echo over one link: a fresh echo request sent from the link's device
// and address, and a blocking wait for its reply. The unprivileged ping socket
// is used when the system allows it, else a raw ICMP socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "common/addr.hpp"

namespace qm::sys::linux::icmp {

inline constexpr uint8_t kEchoReply = 0;
inline constexpr uint8_t kEchoRequest = 8;
inline constexpr size_t kHeaderLen = 8;  // type, code, checksum, identifier, sequence

// The sequence number of the next echo request, shared by the whole process;
// each echo takes one (65535 is followed by 0).
extern std::atomic<uint16_t> NEXT_SEQ;

// The Internet checksum (RFC 1071) of the bytes; an odd last byte is paired
// with a zero byte. Over a message that holds its correct checksum it is 0.
uint16_t checksum(std::span<const uint8_t> bytes);

// An echo request (type 8, code 0) with its checksum.
std::vector<uint8_t> echo_request(uint16_t id, uint16_t seq, std::span<const uint8_t> data);

// Whether one packet read while waiting is the awaited reply, and if so its
// data (everything after the ICMP header). A ping socket hands over the ICMP
// message alone and has already matched the identifier, so only the type and
// the sequence number count; a raw socket hands over the IPv4 packet, which
// must come from the destination and carry the identifier as well.
std::optional<std::vector<uint8_t>> match_reply(bool raw, std::span<const uint8_t> packet, const Ipv4Addr& destination,
                                                uint16_t id, uint16_t seq);

// Sends an echo request with the data from the interface of the index and the
// source address to the destination, with the TTL, and waits up to the time-out
// for the reply. Returns the reply's data, or nothing when no reply came, any
// step failed or a stop was asked (seen within kStopPollMs). Blocks the
// calling thread.
inline constexpr uint32_t kStopPollMs = 100;
std::optional<std::vector<uint8_t>> icmp_echo(uint32_t index, const Ipv4Addr& source, const Ipv4Addr& destination,
                                              std::span<const uint8_t> data, uint8_t ttl, uint32_t timeout_ms,
                                              std::stop_token stop = {});

}  // namespace qm::sys::linux::icmp

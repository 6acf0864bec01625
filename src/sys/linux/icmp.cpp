/*
 * Builds ICMP echo requests, recognises their replies and runs one echo over a chosen interface.
 * icmp_echo opens a ping socket, or a raw one when that fails, binds it to the interface and the
 * source address, and sets the TTL. It then sends a request built by echo_request, with an
 * identifier taken from the process id and a sequence number taken from NEXT_SEQ. After that it
 * reads packets until match_reply accepts one, the time-out passes or a stop is asked.
 */
#include "sys/linux/icmp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "common/fd.hpp"
#include "sys/linux/adapters.hpp"

namespace qm::sys::linux::icmp {

// Starts at 1. fetch_add on the unsigned counter wraps, so concurrent echoes get distinct numbers
// unless 65536 further echoes are sent in between.
std::atomic<uint16_t> NEXT_SEQ{1};

namespace {

// Reads a big-endian (network order) 16-bit value; the caller must make sure that at + 1 is in
// range.
uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// The port stays 0, because ICMP has no ports.
sockaddr_in socket_address(const Ipv4Addr& addr) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    auto bytes = addr.to_bytes();
    std::memcpy(&sa.sin_addr, bytes.data(), 4);
    return sa;
}

}  // namespace

uint16_t checksum(std::span<const uint8_t> bytes) {
    uint64_t sum = 0;
    size_t i = 0;
    // Adds big-endian 16-bit words into a 64-bit total, so the carries are kept until the end.
    for (; i + 1 < bytes.size(); i += 2) sum += get16(bytes, i);
    if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> echo_request(uint16_t id, uint16_t seq, std::span<const uint8_t> data) {
    // Zero-filled, so the code byte stays 0 and the checksum field is still 0 while the checksum
    // is computed over the whole message.
    std::vector<uint8_t> msg(kHeaderLen + data.size(), 0);
    msg[0] = kEchoRequest;
    put16(msg, 4, id);
    put16(msg, 6, seq);
    std::copy(data.begin(), data.end(), msg.begin() + kHeaderLen);
    put16(msg, 2, checksum(msg));
    return msg;
}

std::optional<std::vector<uint8_t>> match_reply(bool raw, std::span<const uint8_t> packet, const Ipv4Addr& destination,
                                                uint16_t id, uint16_t seq) {
    if (!raw) {
        if (packet.size() < kHeaderLen || packet[0] != kEchoReply || get16(packet, 6) != seq) return std::nullopt;
        return std::vector<uint8_t>(packet.begin() + kHeaderLen, packet.end());
    }
    // A raw socket sees every ICMP message that reaches the address, the
    // replies to other pings included: anything but ours is passed over.
    if (packet.size() < 16) return std::nullopt;
    auto dest = destination.to_bytes();
    // Bytes 12 to 15 of an IPv4 header hold the source address, so only packets sent by the
    // destination pass.
    if (std::memcmp(packet.data() + 12, dest.data(), 4) != 0) return std::nullopt;
    // The low nibble of the first byte counts the header in 32-bit words, so a value of 5 gives
    // the usual 20-byte header.
    size_t header = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (packet.size() < header) return std::nullopt;
    auto msg = packet.subspan(header);
    if (msg.size() < kHeaderLen || msg[0] != kEchoReply || get16(msg, 4) != id || get16(msg, 6) != seq) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(msg.begin() + kHeaderLen, msg.end());
}

std::optional<std::vector<uint8_t>> icmp_echo(uint32_t index, const Ipv4Addr& source, const Ipv4Addr& destination,
                                              std::span<const uint8_t> data, uint8_t ttl, uint32_t timeout_ms,
                                              std::stop_token stop) {
    bool raw = false;
    // The ping socket needs no privilege where the system permits it. When creating it fails, the
    // raw socket is tried instead.
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!sock) {
        sock.reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        if (!sock) return std::nullopt;
        raw = true;
    }

    auto name = adapters::interface_name(index);
    if (!name) return std::nullopt;
    // Ties the socket to the interface by name, so the request leaves through it and only that
    // interface's packets are received.
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_BINDTODEVICE, name->data(), static_cast<socklen_t>(name->size())) != 0) {
        return std::nullopt;
    }
    auto from = socket_address(source);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return std::nullopt;
    int hops = ttl;
    if (::setsockopt(sock.get(), IPPROTO_IP, IP_TTL, &hops, sizeof hops) != 0) return std::nullopt;

    // Only the low 16 bits of the process id fit the identifier field.
    const auto id = static_cast<uint16_t>(::getpid() & 0xffff);
    const uint16_t seq = NEXT_SEQ.fetch_add(1);
    auto msg = echo_request(id, seq, data);
    auto to = socket_address(destination);
    ssize_t sent;
    do {
        sent = ::sendto(sock.get(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return std::nullopt;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The 128 bytes beyond the data leave room for an IPv4 header of up to 60 bytes plus the
    // 8-byte ICMP header when the raw socket hands over whole packets.
    std::vector<uint8_t> buf(data.size() + 128);
    // The wait goes in slices, so that a stop asked meanwhile ends it soon.
    const auto slice = std::chrono::milliseconds(kStopPollMs);
    for (;;) {
        if (stop.stop_requested()) return std::nullopt;
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        // With the 100 ms slice and a 250 ms time-out, the waits are 100, 100 and then 50 ms, and
        // only a time-out in that last wait ends the echo.
        const bool last = left <= slice;
        auto wait = last ? left : std::chrono::duration_cast<std::chrono::microseconds>(slice);
        // A zero SO_RCVTIMEO means waiting without limit, so the wait never drops below 1 ms.
        if (wait <= std::chrono::milliseconds(1)) wait = std::chrono::milliseconds(1);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
        tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1'000'000);
        if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;

        ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;  // a signal is no answer: wait out the rest
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && !last) continue;  // only a slice has passed
            return std::nullopt;  // the read time-out included
        }
        // A packet that is not the awaited reply sends the loop back to waiting for whatever time
        // remains.
        auto reply = match_reply(raw, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), destination, id, seq);
        if (reply) return reply;
    }
}

}  // namespace qm::sys::linux::icmp

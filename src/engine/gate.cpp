#include "engine/gate.hpp"

#include "engine/packet.hpp"
#include "net/router.hpp"

namespace qm::engine {

namespace {
// SYN set and ACK clear: a new connection attempt.
constexpr uint8_t kSynAckMask = packet::kTcpSyn | packet::kTcpAck;
}  // namespace

Gate::Gate(TunDevice device, std::shared_ptr<net::Router> router, std::function<Clock::time_point()> clock)
    : device_(std::move(device)), router_(std::move(router)), clock_(std::move(clock)) {
    if (!clock_) clock_ = Clock::now;
}

bool Gate::ipv6_online() {
    auto now = clock_();
    if (!evaluated_at_ || now - *evaluated_at_ >= kReevaluateAfter) {
        // Only whether there is a link counts; the link itself is let go at once.
        online_ = router_ && router_->choose(true) != nullptr;
        evaluated_at_ = now;
    }
    return online_;
}

Result<std::optional<size_t>> Gate::read(std::span<uint8_t> buf, VnetHdr& hdr) {
    for (;;) {
        if (pending_) {
            auto written = device_.write(std::span<const uint8_t>(*pending_));
            // Not writable yet: it stays and goes out on a later read. Any
            // other outcome ends it; a reply that failed is not retried.
            if (written || written.error().kind != ErrorKind::WouldBlock) pending_.reset();
        }

        auto got = device_.read(buf, hdr);
        if (!got) {
            if (got.error().kind == ErrorKind::WouldBlock) return std::optional<size_t>();
            return std::move(got).error();
        }
        size_t length = got.value();
        if (length == 0) return std::optional<size_t>(0);

        auto parsed = packet::parse(buf.first(length));
        if (!parsed || parsed->version != 6) return std::optional<size_t>(length);

        if (parsed->udp) {
            if (ipv6_online()) return std::optional<size_t>(length);
            continue;  // dropped
        }
        if (parsed->tcp) {
            if ((parsed->tcp->flags & kSynAckMask) != packet::kTcpSyn) return std::optional<size_t>(length);
            if (ipv6_online()) return std::optional<size_t>(length);
            // Refused at once; the segment itself goes no further.
            if (auto reply = packet::tcp_reset_v6(*parsed)) pending_ = std::move(reply).value();
            continue;
        }
        return std::optional<size_t>(length);
    }
}

Status Gate::write(std::span<const iovec> pieces, const VnetHdr& hdr) { return device_.write(pieces, hdr); }

Status Gate::write(std::span<const uint8_t> packet, const VnetHdr& hdr) { return device_.write(packet, hdr); }

}  // namespace qm::engine

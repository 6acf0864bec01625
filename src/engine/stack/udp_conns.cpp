// UDP on the packet task: the datagrams of one source and destination make
// one stream, queued (within a bound) for its reader; streams idle too long
// end; a released stream leaves the table.
#include "engine/stack/core.hpp"

namespace qm::engine::stack_detail {

namespace {

// Multicast and broadcast are meant for whoever listens on the local link;
// sent on from one uplink with a port of the program's own, no answer could
// come back to the application.
bool relayed(const IpAddr& destination) {
    if (destination.is_v4()) {
        auto a = destination.to_v4();
        return !a.is_multicast() && a != Ipv4Addr::broadcast();
    }
    return !destination.to_v6().is_multicast();
}

}  // namespace

void Core::input_udp(const uint8_t* data, size_t len, const packet::Parsed& parsed) {
    const auto& u = *parsed.udp;
    if (!relayed(parsed.destination) || u.payload_offset + u.payload_length > len) return;
    const size_t alen = parsed.version == 4 ? 4 : 16;
    const uint8_t* addresses = data + (parsed.version == 4 ? 12 : 8);
    auto key = FlowKey::of(addresses, addresses + alen, alen, u.source_port, u.destination_port);
    auto it = udp_.find(key);
    std::shared_ptr<UdpConn> conn;
    if (it == udp_.end()) {
        conn = std::make_shared<UdpConn>(shared_from_this(), SocketAddr(parsed.source, u.source_port),
                                         SocketAddr(parsed.destination, u.destination_port));
        udp_.emplace(key, conn);
        push_accepted(UdpStream(conn));
    } else {
        conn = it->second;
    }
    {
        std::lock_guard lock(conn->mutex);
        // The reader is far behind: the datagram is dropped, as a full socket
        // buffer drops it.
        if (conn->queue.size() >= kUdpQueueLimit || conn->queued_bytes + u.payload_length > kUdpQueueBytes) return;
        conn->queue.push_back(std::vector<uint8_t>(data + u.payload_offset, data + u.payload_offset + u.payload_length));
        conn->queued_bytes += u.payload_length;
    }
    conn->last_activity = now_ms();
    conn->wake.notify();
}

void Core::handle_udp_close(const Command& cmd) {
    auto it = udp_.find(FlowKey::of(cmd.udp->source, cmd.udp->destination));
    if (it != udp_.end() && it->second == cmd.udp) udp_.erase(it);
}

void Core::end_udp(UdpConn& conn) {
    {
        std::lock_guard lock(conn.mutex);
        conn.eof = true;
    }
    conn.wake.notify();
}

void Core::sweep_udp(int64_t now) {
    int64_t limit = static_cast<int64_t>(config_.udp_timeout.count()) * 1000;
    for (auto it = udp_.begin(); it != udp_.end();) {
        if (now - it->second->last_activity.load() >= limit) {
            end_udp(*it->second);
            it = udp_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace qm::engine::stack_detail

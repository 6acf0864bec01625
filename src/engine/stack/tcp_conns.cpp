// TCP connections on the packet task: segments into the engine (listeners made
// on demand, oversized IPv6 segments cut in two), the engine's callbacks, the
// bound on half-open connections, the streams' commands and the idle sweep.
//
// A connection refers to the engine's block only through TcpConn::pcb, which
// the engine clears whenever it frees the block; the program hands a block
// back only through take_block, which first removes every registration.
#include <algorithm>
#include <cstring>

#include "engine/stack/chunks.hpp"
#include "engine/stack/core.hpp"
#include "engine/stack/lwip_glue.hpp"

extern "C" {
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

namespace qm::engine::stack_detail {

namespace {

constexpr size_t kMaxPacket = 65535;
// Segments at least this long are handed to the engine in the buffer they
// were read into; shorter ones are copied, so a small segment waiting to be
// read does not hold a 64 KiB buffer.
constexpr size_t kTakeOverFrom = 8192;
// Payload of the segments the engine builds toward the applications.
constexpr uint16_t kLargeSegment = 64000;
// Chunks at least this full are sent from where they are, not copied into
// the engine: they stay until acknowledged, which costs little against their
// size; a smaller one is copied so that it does not hold a whole chunk.
constexpr size_t kReferFrom = 16384;

}  // namespace

void Core::input_tcp(uint8_t* data, size_t len, const packet::Parsed& parsed, pbuf** donor) {
    const auto& t = *parsed.tcp;

    if ((t.flags & (packet::kTcpSyn | packet::kTcpAck)) == packet::kTcpSyn) {
        // A listener for the port, made at the first connection attempt.
        listeners_.attempt(t.destination_port, now_ms());
        // A new attempt with the four-tuple of a connection in TIME-WAIT
        // replaces it (the engine does that itself, see
        // patches/lwip/0001-tcp-connection-table.patch).
    }

    size_t total = std::min(parsed.total_length, len);
    if (total < kMaxPacket) {
        input_tcp_segment(data, total, parsed, donor);
        return;
    }
    // An IPv6 segment larger than the engine's packets can be (the device
    // hands over 64 KiB of payload after a 40-byte header): cut it in two.
    size_t head = t.payload_offset;
    size_t payload = total - head;
    size_t first = (payload / 2) & ~size_t(7);
    std::vector<uint8_t> part(head + payload - first);
    for (int i = 0; i < 2; ++i) {
        size_t off = i == 0 ? 0 : first;
        size_t n = i == 0 ? first : payload - first;
        std::memcpy(part.data(), data, head);
        std::memcpy(part.data() + head, data + head + off, n);
        size_t plen = head - 40 + n;
        part[4] = static_cast<uint8_t>(plen >> 8);
        part[5] = static_cast<uint8_t>(plen & 0xff);
        uint32_t seq = t.seq + static_cast<uint32_t>(off);
        uint8_t* tcp_header = part.data() + parsed.transport_offset;
        tcp_header[4] = static_cast<uint8_t>(seq >> 24);
        tcp_header[5] = static_cast<uint8_t>(seq >> 16);
        tcp_header[6] = static_cast<uint8_t>(seq >> 8);
        tcp_header[7] = static_cast<uint8_t>(seq);
        if (i == 0) tcp_header[13] &= static_cast<uint8_t>(~(packet::kTcpFin | packet::kTcpPsh));
        auto piece = packet::parse({part.data(), head + n});
        if (piece && piece->tcp) input_tcp_segment(part.data(), head + n, *piece, nullptr);
    }
}

void Core::input_tcp_segment(uint8_t* data, size_t total, const packet::Parsed& parsed, pbuf** donor) {
    auto& nif = engine_->nif;
    ip_addr_t dst = to_lwip(parsed.destination);
    // The engine accepts the packet as addressed to itself: it takes the
    // destination as the interface's address for this packet.
    if (parsed.version == 4) {
        ip_addr_copy(nif.ip_addr, dst);
    } else {
        ip_addr_copy(nif.ip6_addr[0], dst);
    }

    struct pbuf* p;
    if (donor && *donor && total >= kTakeOverFrom) {
        // Large: the engine takes the read buffer itself.
        p = std::exchange(*donor, nullptr);
        pbuf_realloc(p, static_cast<u16_t>(total));
    } else {
        p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(total), PBUF_RAM);
        if (!p) return;
        std::memcpy(p->payload, data, total);
    }
    nif.input(p, &nif);
}

void Core::on_half_open(tcp_pcb* pcb) {
    // At the bound the oldest attempt gives way (reset); freeing its block
    // takes it off the list.
    if (half_open_.full()) {
        if (tcp_pcb* oldest = half_open_.oldest()) lw().tcp_abort(oldest);
    }
    if (void* entry = half_open_.add(pcb)) attach_half_open(pcb, entry);
}

void Core::forget_half_open(void* entry) { half_open_.forget(entry); }

void Core::on_accept(tcp_pcb* pcb) {
    forget_half_open(half_open_entry(pcb));
    SocketAddr source(from_lwip(pcb->remote_ip), pcb->remote_port);
    SocketAddr destination(from_lwip(pcb->local_ip), pcb->local_port);
    auto conn = std::make_shared<TcpConn>(shared_from_this(), source, destination);
    conn->pcb = pcb;
    attach(pcb, conn.get());
    tcp_nagle_disable(pcb);
    // Segments toward the application are built up to 64 KiB; the device
    // cuts them to the size the application asked for.
    uint16_t mss = pcb->mss;
    conn->gso_key = FlowKey::of(destination, source);
    gso_mss_[conn->gso_key] = {mss, conn.get()};
    pcb->mss = static_cast<u16_t>(mss * (kLargeSegment / mss));
    if (pcb->cwnd > config_.tcp_send_limit) pcb->cwnd = config_.tcp_send_limit;
    tcp_sweep_due_ = std::min(tcp_sweep_due_, conn->last_activity.load() + tcp_idle_limit_ms());
    conn->id = ++last_tcp_id_;
    tcp_.emplace(conn->id, conn);
    push_accepted(TcpStream(conn));
}

void Core::on_recv(TcpConn* conn, pbuf* p) {
    {
        std::lock_guard lock(conn->mutex);
        if (p) {
            conn->rx.push_back(p);
        } else {
            conn->rx_eof = true;
        }
    }
    wake_later(*conn, Wake::Reader);
}

void Core::on_sent(TcpConn* conn, uint16_t len) {
    // At most the send limit goes out unacknowledged: the engine sends while
    // below both its congestion window and the application's window.
    if (conn->pcb && conn->pcb->cwnd > config_.tcp_send_limit) conn->pcb->cwnd = config_.tcp_send_limit;
    conn->out.acknowledge(len);
    {
        std::lock_guard lock(conn->mutex);
        conn->pending -= std::min<size_t>(conn->pending, len);
    }
    wake_later(*conn, Wake::Writer);
    flush(*conn);
}

void Core::wake_later(TcpConn& conn, Wake who) {
    auto& state = who == Wake::Reader ? conn.rx_wake_state : conn.tx_wake_state;
    if (state != TcpConn::WakeState::Idle) {
        state = TcpConn::WakeState::Owed;
        return;
    }
    if (conn.rx_wake_state == TcpConn::WakeState::Idle && conn.tx_wake_state == TcpConn::WakeState::Idle) {
        fed_.push_back(&conn);
    }
    state = TcpConn::WakeState::Woken;
    (who == Wake::Reader ? conn.rx_wake : conn.tx_wake).notify();
}

void Core::wake_fed() {
    for (TcpConn* conn : fed_) {
        if (std::exchange(conn->rx_wake_state, TcpConn::WakeState::Idle) == TcpConn::WakeState::Owed) conn->rx_wake.notify();
        if (std::exchange(conn->tx_wake_state, TcpConn::WakeState::Idle) == TcpConn::WakeState::Owed) conn->tx_wake.notify();
    }
    fed_.clear();
    // Releasing these may free a connection its stream has let go of meanwhile.
    fed_detached_.clear();
    // The batch is over, and with it every callback of the engine.
    released_.clear();
}

void Core::on_error(TcpConn* conn, int err) {
    // The engine frees the block now, or has already (then conn->pcb is
    // clear): nothing about it may reach the connection afterwards.
    take_block(*conn);
    auto it = tcp_.find(conn->id);
    if (it == tcp_.end()) return;
    auto keep = it->second;
    if (err == ERR_CLSD) {
        // Closed in order: our close was acknowledged after the application
        // had closed its side (the engine reports it so only because we had
        // shut nothing but our sending side). Every byte of the application
        // came before its close, so its stream ends once the bytes still
        // waiting in it are read, as any other end of stream does.
        {
            std::lock_guard lock(keep->mutex);
            keep->rx_eof = true;
        }
        detach(*keep, std::nullopt);
        return;
    }
    detach(*keep, err == ERR_RST ? Error(ErrorKind::ConnectionReset, "the application reset the connection")
                                 : Error(ErrorKind::ConnectionAborted, "the connection was aborted"));
}

tcp_pcb* Core::take_block(TcpConn& conn) {
    tcp_pcb* pcb = std::exchange(conn.pcb, nullptr);
    if (pcb) detach_block(pcb);
    return pcb;
}

// Forgets the connection on the packet task's side and wakes its stream.
void Core::detach(TcpConn& conn, std::optional<Error> error) {
    {
        std::lock_guard lock(conn.mutex);
        if (error && !conn.error) conn.error = std::move(error);
    }
    if (!conn.out.entries.empty()) {
        released_.push_back(std::move(conn.out));
        conn.out.clear();
    }
    if (auto it = gso_mss_.find(conn.gso_key); it != gso_mss_.end() && it->second.owner == &conn) gso_mss_.erase(it);
    conn.rx_wake.notify();
    conn.tx_wake.notify();
    if (auto it = tcp_.find(conn.id); it != tcp_.end()) {
        // Still in fed_ (its wake-ups not settled): kept until wake_fed.
        if (conn.rx_wake_state != TcpConn::WakeState::Idle || conn.tx_wake_state != TcpConn::WakeState::Idle) {
            fed_detached_.push_back(std::move(it->second));
        }
        tcp_.erase(it);
    }
}

void Core::flush(TcpConn& conn) {
    tcp_pcb* pcb = conn.pcb;
    if (!pcb) return;
    auto& out = conn.out;
    bool wrote = false;
    while (!out.all_given()) {
        auto& entry = out.entries[out.given];
        size_t left = entry.size - out.given_offset;
        size_t room = std::min<size_t>(pcb->snd_buf, 0xffff);
        // The engine refuses (and the rest waits for acknowledgements) when its
        // queue of segments is full.
        if (room == 0) break;
        size_t n = std::min(left, room);
        const bool by_reference = entry.size >= kReferFrom;
        u8_t flags = by_reference ? 0 : TCP_WRITE_FLAG_COPY;
        if (n < left || out.given + 1 < out.entries.size()) flags |= TCP_WRITE_FLAG_MORE;
        if (lw().tcp_write(pcb, entry.chunk->data + out.given_offset, static_cast<u16_t>(n), flags) != ERR_OK) break;
        wrote = true;
        out.given_offset += n;
        if (out.given_offset == entry.size) {
            if (!by_reference) entry.chunk.reset();
            ++out.given;
            out.given_offset = 0;
        }
    }
    if (out.all_given() && conn.shut_requested && !conn.shut_sent) {
        if (lw().tcp_shutdown(pcb, 0, 1) == ERR_OK) conn.shut_sent = true;
        wrote = true;
    }
    if (wrote) lw().tcp_output(pcb);
}

void Outbox::acknowledge(size_t len) {
    // Acknowledged bytes were given to the engine, so an entry is whole once
    // `given` has passed it.
    while (len > 0 && given > 0) {
        auto& front = entries.front();
        size_t take = std::min(len, front.size - acked);
        acked += take;
        len -= take;
        if (acked < front.size) return;
        entries.pop_front();
        --given;
        acked = 0;
    }
    if (given == 0) acked = std::min(acked + len, given_offset);
}

void Outbox::clear() {
    entries.clear();
    given = given_offset = acked = 0;
}

namespace {

struct HeldChunks final : Held {
    Outbox out;
};

void held_acknowledged(Held& held, uint16_t len) { static_cast<HeldChunks&>(held).out.acknowledge(len); }

}  // namespace

void Core::hand_over_chunks(TcpConn& conn, tcp_pcb* pcb) {
    auto& out = conn.out;
    // What the engine was given and may send again; entries not given yet
    // are dropped with the connection.
    size_t in_engine = out.given + (out.given_offset > 0 ? 1 : 0);
    bool referenced = false;
    for (size_t i = 0; i < in_engine; ++i) referenced = referenced || out.entries[i].chunk;
    if (!referenced) return;
    auto held = std::make_unique<HeldChunks>();
    for (size_t i = 0; i < in_engine; ++i) held->out.entries.push_back(std::move(out.entries[i]));
    held->out.given = out.given;
    held->out.given_offset = out.given_offset;
    held->out.acked = out.acked;
    out.clear();
    hold_until_freed(pcb, held.release(), held_acknowledged);
}

void Core::handle(Command& cmd) {
    if (cmd.kind == Command::Kind::UdpClose) {
        handle_udp_close(cmd);
    } else {
        handle_tcp(cmd);
    }
}

void Core::handle_tcp(Command& cmd) {
    using K = Command::Kind;
    auto& conn = *cmd.tcp;
    auto reopen = [&](size_t n) {
        while (conn.pcb && n > 0) {
            auto chunk = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
            lw().tcp_recved(conn.pcb, chunk);
            n -= chunk;
        }
    };
    switch (cmd.kind) {
        case K::Write:
            if (!conn.pcb) return;
            conn.out.entries.push_back(std::move(cmd.bytes));
            flush(conn);
            return;
        case K::Recved:
            reopen(cmd.count);
            return;
        case K::ShutdownWrite:
            if (!conn.pcb) return;
            conn.shut_requested = true;
            flush(conn);
            return;
        case K::Close:
            reopen(cmd.count);
            flush(conn);
            if (tcp_pcb* pcb = take_block(conn)) {
                // Held before the close, which may free the block at once.
                hand_over_chunks(conn, pcb);
                // Unread bytes left behind make this a reset, as closing a
                // socket with unread data does.
                if (lw().tcp_close(pcb) != ERR_OK) lw().tcp_abort(pcb);
            }
            detach(conn, std::nullopt);
            return;
        case K::Reset:
            if (tcp_pcb* pcb = take_block(conn)) lw().tcp_abort(pcb);
            detach(conn, Error(ErrorKind::ConnectionAborted, "the connection was reset"));
            return;
        case K::UdpClose:
            return;
    }
}

int64_t Core::tcp_idle_limit_ms() const { return static_cast<int64_t>(config_.tcp_timeout.count()) * 1000; }

void Core::sweep_tcp(int64_t now) {
    // A connection's last activity only moves forward, so none can have been
    // idle too long before the oldest one seen at the last walk could have
    // (new connections lower the mark as they come). Thousands of idle
    // connections then cost one walk per time-out, not one a second.
    if (now < tcp_sweep_due_) return;
    const int64_t limit = tcp_idle_limit_ms();
    int64_t oldest = INT64_MAX - limit;
    std::vector<uint64_t> idle;
    for (auto& [id, conn] : tcp_) {
        int64_t last = conn->last_activity.load();
        if (now - last >= limit) {
            idle.push_back(id);
        } else {
            oldest = std::min(oldest, last);
        }
    }
    tcp_sweep_due_ = oldest + limit;
    for (auto id : idle) {
        auto keep = tcp_[id];
        if (tcp_pcb* pcb = take_block(*keep)) lw().tcp_abort(pcb);
        detach(*keep, Error(ErrorKind::TimedOut, "the connection was idle too long"));
    }
}

}  // namespace qm::engine::stack_detail

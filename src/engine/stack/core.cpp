#include "engine/stack/core.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "engine/packet.hpp"
#include "engine/stack/chunks.hpp"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

// The engine's clock and initial sequence numbers.
extern "C" u32_t sys_now(void) { return static_cast<u32_t>(qm::engine::stack_detail::now_ms()); }

extern "C" u32_t qm_lwip_tcp_isn(const ip_addr_t*, u16_t, const ip_addr_t*, u16_t) {
#ifdef QM_FUZZING
    return 0x10000000;  // fixed, so that fuzz inputs can complete handshakes
#else
    return arc4random();
#endif
}

namespace qm::engine::stack_detail {

namespace {

// The one stack whose packet task runs the engine (one per process).
Core* g_core = nullptr;
std::atomic<bool> g_running{false};
std::once_flag g_lwip_once;

constexpr size_t kMaxPacket = kChunkSize;
constexpr int kReadBatch = 64;
constexpr size_t kUdpQueueLimit = 256;
// Segments at least this long are handed to the engine in the buffer they
// were read into; shorter ones are copied, so a small segment waiting to be
// read does not hold a 64 KiB buffer.
constexpr size_t kTakeOverFrom = 8192;
// Payload of the segments the engine builds toward the applications.
constexpr uint16_t kLargeSegment = 64000;
constexpr size_t kMinMss = 536;
constexpr int64_t kSweepEveryMs = 1000;

ip_addr_t to_lwip(const IpAddr& a) {
    ip_addr_t out;
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
    } else {
        auto b = a.to_v6().to_bytes();
        u32_t w[4];
        std::memcpy(w, b.data(), 16);
        IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
    }
    return out;
}

IpAddr from_lwip(const ip_addr_t& a) {
    if (IP_IS_V4_VAL(a)) {
        Ipv4Addr::bytes_type b;
        std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
        return Ipv4Addr(b);
    }
    Ipv6Addr::bytes_type b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return Ipv6Addr(b);
}

// A flow's key: source address and port, then destination address and port,
// as raw bytes (4 or 16 address bytes, ports in network order).
std::string flow_key(const uint8_t* src, const uint8_t* dst, size_t addr_len, uint16_t sport, uint16_t dport) {
    std::string k;
    k.reserve(2 * addr_len + 4);
    k.append(reinterpret_cast<const char*>(src), addr_len);
    k.push_back(static_cast<char>(sport >> 8));
    k.push_back(static_cast<char>(sport & 0xff));
    k.append(reinterpret_cast<const char*>(dst), addr_len);
    k.push_back(static_cast<char>(dport >> 8));
    k.push_back(static_cast<char>(dport & 0xff));
    return k;
}

std::string flow_key(const SocketAddr& src, const SocketAddr& dst) {
    if (src.ip.is_v4()) {
        auto a = src.ip.to_v4().to_bytes(), b = dst.ip.to_v4().to_bytes();
        return flow_key(a.data(), b.data(), 4, src.port, dst.port);
    }
    auto a = src.ip.to_v6().to_bytes(), b = dst.ip.to_v6().to_bytes();
    return flow_key(a.data(), b.data(), 16, src.port, dst.port);
}

Error stack_gone() { return Error(ErrorKind::BrokenPipe, "the packet stack has stopped"); }

err_t output_ip4(struct netif*, struct pbuf* p, const ip4_addr_t*) {
    if (g_core) g_core->emit(p);
    return ERR_OK;
}

err_t output_ip6(struct netif*, struct pbuf* p, const ip6_addr_t*) {
    if (g_core) g_core->emit(p);
    return ERR_OK;
}

err_t netif_setup(struct netif* nif) {
    nif->output = output_ip4;
    nif->output_ip6 = output_ip6;
    // The engine may build segments of up to 64 KiB: they go to the device as
    // one packet that the kernel treats as a train of segments of the
    // connection's own size (see Core::emit).
    nif->mtu = 0xffff;
    nif->mtu6 = 0xffff;
    nif->flags = NETIF_FLAG_LINK_UP;
    nif->name[0] = 'q';
    nif->name[1] = 'm';
    return ERR_OK;
}

err_t cb_accept(void*, struct tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || !pcb || !g_core) return ERR_VAL;
    g_core->on_accept(pcb);
    return ERR_OK;
}

err_t cb_recv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
    if (!g_core || !arg) {
        if (p) pbuf_free(p);
        return ERR_OK;
    }
    g_core->on_recv(static_cast<TcpConn*>(arg), p);
    return ERR_OK;
}

err_t cb_sent(void* arg, struct tcp_pcb*, u16_t len) {
    if (g_core && arg) g_core->on_sent(static_cast<TcpConn*>(arg), len);
    return ERR_OK;
}

void cb_error(void* arg, err_t err) {
    if (g_core && arg) g_core->on_error(static_cast<TcpConn*>(arg), err);
}

}  // namespace

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The engine's own state, touched only by the packet task.
struct Core::Engine {
    struct netif nif {};
    std::unordered_map<uint16_t, tcp_pcb*> listeners;
};

TcpConn::TcpConn(std::shared_ptr<Core> c, SocketAddr s, SocketAddr d)
    : core(std::move(c)), source(s), destination(d), last_activity(now_ms()) {}

TcpConn::~TcpConn() {
    for (auto* p : rx) pbuf_free(p);
}

UdpConn::UdpConn(std::shared_ptr<Core> c, SocketAddr s, SocketAddr d)
    : core(std::move(c)), source(s), destination(d), last_activity(now_ms()) {}

Core::Core(Gate gate, StackConfig config) : gate_(std::move(gate)), config_(config) {}

Core::~Core() { stop(); }

Status Core::open_engine() {
    bool expected = false;
    if (!g_running.compare_exchange_strong(expected, true)) {
        return Error(ErrorKind::Other, "a packet stack is already running in this process");
    }
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    event_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!epoll_ || !event_) {
        g_running = false;
        return Error::last_os();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = gate_.fd();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, gate_.fd(), &ev) != 0) {
        g_running = false;
        return Error::last_os();
    }
    ev.data.fd = event_.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, event_.get(), &ev) != 0) {
        g_running = false;
        return Error::last_os();
    }

    std::call_once(g_lwip_once, [] { lwip_init(); });
    engine_ = std::make_unique<Engine>();
    g_core = this;
    netif_add_noaddr(&engine_->nif, nullptr, netif_setup, ip_input);
    netif_set_default(&engine_->nif);
    netif_set_up(&engine_->nif);
    netif_set_link_up(&engine_->nif);
    ip6_addr_t any6{};
    netif_ip6_addr_set(&engine_->nif, 0, &any6);
    netif_ip6_addr_set_state(&engine_->nif, 0, IP6_ADDR_PREFERRED);
    last_sweep_ = now_ms();
    return {};
}

Status Core::start() {
    if (auto st = open_engine(); !st) return st;
    thread_ = std::thread([this] { run(); });
    return {};
}

void Core::step(std::span<const uint8_t> packet) {
    take_commands();
    if (!packet.empty() && packet.size() <= kMaxPacket) {
        pbuf* buf = Chunks::take_pbuf();
        std::memcpy(buf->payload, packet.data(), packet.size());
        dispatch(buf, packet.size(), VnetHdr{});
        if (buf) pbuf_free(buf);
    }
    sys_check_timeouts();
    if (now_ms() - last_sweep_ >= kSweepEveryMs) sweep();
}

void Core::close_engine() {
    take_commands();
    shutdown_engine();
}

void Core::take_commands() {
    // Drain the wake-up first, then take the commands: a command posted
    // after the swap writes a new wake-up.
    uint64_t drained;
    while (::read(event_.get(), &drained, sizeof drained) > 0) {
    }
    std::vector<Command> cmds;
    {
        std::lock_guard lock(command_mutex_);
        cmds.swap(commands_);
        command_signalled_ = false;
    }
    for (auto& c : cmds) handle(c);
}

void Core::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
        thread_.join();
    }
    {
        std::unique_lock lock(device_mutex_);
        if (device_open_) {
            device_open_ = false;
            gate_ = Gate(TunDevice(), nullptr);
        }
    }
    {
        std::lock_guard lock(accept_mutex_);
        if (!failure_) failure_ = stack_gone();
    }
    accept_wake_.notify();
}

void Core::post(Command cmd) {
    bool signal;
    {
        std::lock_guard lock(command_mutex_);
        commands_.push_back(std::move(cmd));
        signal = !command_signalled_;
        command_signalled_ = true;
    }
    if (signal) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
    }
}

Result<Accepted> Core::next_accepted(bool& ready) {
    std::lock_guard lock(accept_mutex_);
    if (!accepted_.empty()) {
        ready = true;
        Accepted a = std::move(accepted_.front());
        accepted_.pop_front();
        return a;
    }
    if (failure_) {
        ready = true;
        return *failure_;
    }
    ready = false;
    return Error(ErrorKind::WouldBlock, "nothing accepted yet");
}

void Core::push_accepted(Accepted a) {
    {
        std::lock_guard lock(accept_mutex_);
        accepted_.push_back(std::move(a));
    }
    accept_wake_.notify();
}

Status Core::write_packet(std::span<const uint8_t> packet) {
    std::shared_lock lock(device_mutex_);
    if (!device_open_) return stack_gone();
    return gate_.write(packet);
}

void Core::fail(Error e) {
    {
        std::lock_guard lock(accept_mutex_);
        if (!failure_) failure_ = std::move(e);
    }
    accept_wake_.notify();
}

// ---------------------------------------------------------------------------
// The packet task.

void Core::run() {
    pthread_setname_np(pthread_self(), "qm-packets");
    // Packets are read straight into a buffer the engine can take over, so a
    // large segment is not copied again on its way in.
    pbuf* buf = nullptr;
    epoll_event events[4];
    while (!stopping_) {
        u32_t sleep = sys_timeouts_sleeptime();
        int timeout = static_cast<int>(std::min<u32_t>(sleep, kSweepEveryMs));
        int n = ::epoll_wait(epoll_.get(), events, 4, timeout);
        if (n < 0 && errno != EINTR) {
            fail(Error::last_os());
            break;
        }

        take_commands();
        if (stopping_) break;

        bool failed = false;
        for (int i = 0; i < kReadBatch; ++i) {
            if (!buf) buf = Chunks::take_pbuf();
            if (!buf) break;
            VnetHdr hdr;
            auto r = gate_.read({static_cast<uint8_t*>(buf->payload), kMaxPacket}, hdr);
            if (!r) {
                fail(Error(r.error().kind, r.error().text));
                failed = true;
                break;
            }
            if (!r.value()) break;
            if (*r.value() == 0) {
                fail(Error(ErrorKind::UnexpectedEof, "the adapter was closed"));
                failed = true;
                break;
            }
            dispatch(buf, *r.value(), hdr);
        }
        if (failed) break;

        sys_check_timeouts();
        if (now_ms() - last_sweep_ >= kSweepEveryMs) sweep();
    }
    if (buf) pbuf_free(buf);
    shutdown_engine();
}

void Core::shutdown_engine() {
    // Reset what is still open toward the applications; the device closes next.
    for (auto& [ptr, conn] : std::unordered_map(tcp_)) {
        if (conn->pcb) {
            tcp_pcb* pcb = conn->pcb;
            tcp_arg(pcb, nullptr);
            conn->pcb = nullptr;
            tcp_abort(pcb);
        }
        detach(*conn, stack_gone());
    }
    tcp_.clear();
    while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
    for (auto& [port, l] : engine_->listeners) tcp_close(l);
    engine_->listeners.clear();
    for (auto& [key, u] : udp_) {
        {
            std::lock_guard lock(u->mutex);
            u->eof = true;
        }
        u->wake.notify();
    }
    udp_.clear();
    netif_remove(&engine_->nif);
    g_core = nullptr;
    g_running = false;
}

void Core::dispatch(pbuf*& buf, size_t len, const VnetHdr&) {
    auto* data = static_cast<uint8_t*>(buf->payload);
    auto parsed = packet::parse({data, len});
    if (!parsed) {
        push_accepted(NonIpPacket{std::vector<uint8_t>(data, data + len)});
        return;
    }
    if (parsed->tcp) {
        input_tcp(buf, len, *parsed);
        return;
    }
    if (parsed->udp) {
        SocketAddr src(parsed->source, parsed->udp->source_port);
        SocketAddr dst(parsed->destination, parsed->udp->destination_port);
        input_udp(data, len, src, dst, parsed->udp->payload_offset, parsed->udp->payload_length);
        return;
    }
    RawPacket raw;
    raw.source = parsed->source;
    raw.destination = parsed->destination;
    raw.protocol = parsed->protocol;
    size_t end = std::min(parsed->total_length, len);
    if (parsed->transport_offset <= end) raw.payload.assign(data + parsed->transport_offset, data + end);
    std::weak_ptr<Core> weak = weak_from_this();
    raw.send_back = [weak, from = raw.destination, to = raw.source,
                     proto = raw.protocol](std::span<const uint8_t> payload) -> Status {
        auto core = weak.lock();
        if (!core) return stack_gone();
        auto pkt = packet::ip_packet(from, to, proto, payload);
        if (!pkt) return pkt.error();
        return core->write_packet(*pkt);
    };
    push_accepted(std::move(raw));
}

void Core::input_tcp(pbuf*& buf, size_t len, const packet::Parsed& parsed) {
    auto* data = static_cast<uint8_t*>(buf->payload);
    const auto& t = *parsed.tcp;
    ip_addr_t dst = to_lwip(parsed.destination);

    if ((t.flags & (packet::kTcpSyn | packet::kTcpAck)) == packet::kTcpSyn) {
        // A listener for the port, made at the first connection attempt.
        if (!engine_->listeners.count(t.destination_port)) {
            tcp_pcb* l = tcp_new_ip_type(IPADDR_TYPE_ANY);
            if (l && tcp_bind(l, IP_ANY_TYPE, t.destination_port) == ERR_OK) {
                tcp_pcb* lp = tcp_listen_with_backlog(l, TCP_DEFAULT_LISTEN_BACKLOG);
                if (lp) {
                    tcp_accept(lp, cb_accept);
                    engine_->listeners[t.destination_port] = lp;
                }
            } else if (l) {
                tcp_close(l);
            }
        }
        // A new attempt with the four-tuple of a connection in TIME-WAIT
        // replaces it instead of being refused.
        ip_addr_t src = to_lwip(parsed.source);
        for (tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) {
            if (pcb->remote_port == t.source_port && pcb->local_port == t.destination_port &&
                ip_addr_cmp(&pcb->remote_ip, &src) && ip_addr_cmp(&pcb->local_ip, &dst)) {
                tcp_abort(pcb);
                break;
            }
        }
    }

    size_t total = std::min(parsed.total_length, len);
    if (total < kMaxPacket) {
        input_tcp_segment(data, total, parsed, &buf);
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
        uint8_t* th = part.data() + parsed.transport_offset;
        th[4] = static_cast<uint8_t>(seq >> 24);
        th[5] = static_cast<uint8_t>(seq >> 16);
        th[6] = static_cast<uint8_t>(seq >> 8);
        th[7] = static_cast<uint8_t>(seq);
        if (i == 0) th[13] &= static_cast<uint8_t>(~(packet::kTcpFin | packet::kTcpPsh));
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

void Core::input_udp(const uint8_t* data, size_t len, const SocketAddr& src, const SocketAddr& dst,
                     size_t payload_offset, size_t payload_length) {
    auto key = flow_key(src, dst);
    auto it = udp_.find(key);
    std::shared_ptr<UdpConn> conn;
    if (it == udp_.end()) {
        conn = std::make_shared<UdpConn>(shared_from_this(), src, dst);
        udp_.emplace(key, conn);
        push_accepted(UdpStream(conn));
    } else {
        conn = it->second;
    }
    if (payload_offset + payload_length > len) return;
    {
        std::lock_guard lock(conn->mutex);
        if (conn->queue.size() >= kUdpQueueLimit) return;  // the reader is far behind: drop
        conn->queue.emplace_back(data + payload_offset, data + payload_offset + payload_length);
    }
    conn->last_activity = now_ms();
    conn->wake.notify();
}

void Core::emit(pbuf* p) {
    // Hand the packet to the device. The engine leaves the TCP checksum out:
    // the pseudo-header sum goes in its field and the header says where it
    // is, for the kernel to complete. A segment longer than the connection's
    // own size goes out as one packet that the kernel treats as a train.
    iovec iov[16];
    int n = 0;
    for (pbuf* q = p; q && n < 16; q = q->next) {
        if (q->len == 0) continue;
        iov[n].iov_base = q->payload;
        iov[n].iov_len = q->len;
        ++n;
    }
    if (n == 0 || p->len < 20) return;
    auto* bytes = static_cast<uint8_t*>(p->payload);
    const bool v4 = (bytes[0] >> 4) == 4;
    const size_t ip_len = v4 ? static_cast<size_t>(bytes[0] & 0x0f) * 4 : 40;
    const uint8_t proto = v4 ? bytes[9] : bytes[6];
    VnetHdr hdr;
    if (proto == packet::kProtoTcp && p->len >= ip_len + 20) {
        const uint8_t* src = bytes + (v4 ? 12 : 8);
        const uint8_t* dst = bytes + (v4 ? 16 : 24);
        const size_t alen = v4 ? 4 : 16;
        uint8_t* tcp = bytes + ip_len;
        const uint32_t seg_len = p->tot_len - static_cast<uint32_t>(ip_len);
        // The addresses lie side by side in the header: summed where they stand.
        uint32_t sum = packet::pseudo_header_sum({src, 2 * alen}, proto, seg_len);
        tcp[16] = static_cast<uint8_t>(sum >> 8);
        tcp[17] = static_cast<uint8_t>(sum & 0xff);
        hdr.flags = VnetHdr::kNeedsCsum;
        hdr.csum_start = static_cast<uint16_t>(ip_len);
        hdr.csum_offset = 16;

        const size_t tcp_len = static_cast<size_t>(tcp[12] >> 4) * 4;
        const size_t payload = seg_len - tcp_len;
        if (payload > kMinMss) {
            // The size the application asked for, else what the adapter's MTU allows.
            uint16_t mss = static_cast<uint16_t>(config_.mtu - ip_len - 20);
            uint16_t sport = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]);
            uint16_t dport = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
            auto it = gso_mss_.find(flow_key(src, dst, alen, sport, dport));
            if (it != gso_mss_.end()) mss = it->second;
            if (payload > mss) {
                hdr.gso_type = v4 ? VnetHdr::kGsoTcpV4 : VnetHdr::kGsoTcpV6;
                hdr.gso_size = mss;
                hdr.hdr_len = static_cast<uint16_t>(ip_len + tcp_len);
            }
        }
    }
    (void)gate_.write(std::span<const iovec>(iov, static_cast<size_t>(n)), hdr);
}

// ---------------------------------------------------------------------------
// TCP connections.

void Core::on_accept(tcp_pcb* pcb) {
    SocketAddr source(from_lwip(pcb->remote_ip), pcb->remote_port);
    SocketAddr destination(from_lwip(pcb->local_ip), pcb->local_port);
    auto conn = std::make_shared<TcpConn>(shared_from_this(), source, destination);
    conn->pcb = pcb;
    tcp_arg(pcb, conn.get());
    tcp_recv(pcb, cb_recv);
    tcp_sent(pcb, cb_sent);
    tcp_err(pcb, cb_error);
    tcp_nagle_disable(pcb);
    // Segments toward the application are built up to 64 KiB; the device
    // cuts them to the size the application asked for.
    uint16_t mss = pcb->mss;
    gso_mss_[flow_key(destination, source)] = mss;
    pcb->mss = static_cast<u16_t>(mss * (kLargeSegment / mss));
    if (pcb->cwnd > config_.tcp_send_limit) pcb->cwnd = config_.tcp_send_limit;
    conn->gso_key = flow_key(destination, source);
    tcp_.emplace(conn.get(), conn);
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
    conn->rx_wake.notify();
}

void Core::on_sent(TcpConn* conn, uint16_t len) {
    // At most the send limit goes out unacknowledged: the engine sends while
    // below both its congestion window and the application's window.
    if (conn->pcb && conn->pcb->cwnd > config_.tcp_send_limit) conn->pcb->cwnd = config_.tcp_send_limit;
    {
        std::lock_guard lock(conn->mutex);
        conn->pending -= std::min<size_t>(conn->pending, len);
    }
    conn->tx_wake.notify();
    flush(*conn);
}

void Core::on_error(TcpConn* conn, int err) {
    // The engine has freed the connection.
    conn->pcb = nullptr;
    auto it = tcp_.find(conn);
    if (it == tcp_.end()) return;
    auto keep = it->second;
    detach(*keep, err == ERR_RST ? Error(ErrorKind::ConnectionReset, "the application reset the connection")
                                 : Error(ErrorKind::ConnectionAborted, "the connection was aborted"));
}

// Forgets the connection on the packet task's side and wakes its stream.
void Core::detach(TcpConn& conn, std::optional<Error> error) {
    {
        std::lock_guard lock(conn.mutex);
        if (error && !conn.error) conn.error = std::move(error);
    }
    conn.staged.clear();
    if (!conn.gso_key.empty()) gso_mss_.erase(conn.gso_key);
    conn.rx_wake.notify();
    conn.tx_wake.notify();
    tcp_.erase(&conn);
}

void Core::flush(TcpConn& conn) {
    tcp_pcb* pcb = conn.pcb;
    if (!pcb) return;
    bool wrote = false;
    while (!conn.staged.empty()) {
        auto& front = conn.staged.front();
        size_t left = front.size - conn.staged_offset;
        size_t room = std::min<size_t>(pcb->snd_buf, 0xffff);
        // The engine refuses (and the rest waits for acknowledgements) when its
        // queue of segments is full.
        if (room == 0) break;
        size_t n = std::min(left, room);
        u8_t flags = TCP_WRITE_FLAG_COPY;
        if (n < left || conn.staged.size() > 1) flags |= TCP_WRITE_FLAG_MORE;
        if (tcp_write(pcb, front.chunk->data + conn.staged_offset, static_cast<u16_t>(n), flags) != ERR_OK) break;
        wrote = true;
        conn.staged_offset += n;
        if (conn.staged_offset == front.size) {
            conn.staged.pop_front();
            conn.staged_offset = 0;
        }
    }
    if (conn.staged.empty() && conn.shut_requested && !conn.shut_sent) {
        if (tcp_shutdown(pcb, 0, 1) == ERR_OK) conn.shut_sent = true;
        wrote = true;
    }
    if (wrote) tcp_output(pcb);
}

void Core::handle(Command& cmd) {
    using K = Command::Kind;
    if (cmd.kind == K::UdpClose) {
        auto it = udp_.find(flow_key(cmd.udp->source, cmd.udp->destination));
        if (it != udp_.end() && it->second == cmd.udp) udp_.erase(it);
        return;
    }
    auto& conn = *cmd.tcp;
    tcp_pcb* pcb = conn.pcb;
    auto reopen = [&](size_t n) {
        while (pcb && n > 0) {
            auto chunk = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
            tcp_recved(pcb, chunk);
            n -= chunk;
        }
    };
    switch (cmd.kind) {
        case K::Write:
            if (!pcb) return;
            conn.staged.push_back(std::move(cmd.bytes));
            flush(conn);
            return;
        case K::Recved:
            reopen(cmd.count);
            return;
        case K::ShutdownWrite:
            if (!pcb) return;
            conn.shut_requested = true;
            flush(conn);
            return;
        case K::Close:
            if (pcb) {
                reopen(cmd.count);
                flush(conn);
                tcp_arg(pcb, nullptr);
                tcp_recv(pcb, nullptr);
                tcp_sent(pcb, nullptr);
                tcp_err(pcb, nullptr);
                conn.pcb = nullptr;
                // Unread bytes left behind make this a reset, as closing a
                // socket with unread data does.
                if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
            }
            detach(conn, std::nullopt);
            return;
        case K::Reset:
            if (pcb) {
                tcp_arg(pcb, nullptr);
                conn.pcb = nullptr;
                tcp_abort(pcb);
            }
            detach(conn, Error(ErrorKind::ConnectionAborted, "the connection was reset"));
            return;
        case K::UdpClose:
            return;
    }
}

void Core::sweep() {
    int64_t now = now_ms();
    last_sweep_ = now;
    int64_t tcp_limit = static_cast<int64_t>(config_.tcp_timeout.count()) * 1000;
    std::vector<TcpConn*> idle;
    for (auto& [ptr, conn] : tcp_) {
        if (now - conn->last_activity.load() >= tcp_limit) idle.push_back(ptr);
    }
    for (auto* ptr : idle) {
        auto keep = tcp_[ptr];
        if (keep->pcb) {
            tcp_pcb* pcb = keep->pcb;
            tcp_arg(pcb, nullptr);
            keep->pcb = nullptr;
            tcp_abort(pcb);
        }
        detach(*keep, Error(ErrorKind::TimedOut, "the connection was idle too long"));
    }

    int64_t udp_limit = static_cast<int64_t>(config_.udp_timeout.count()) * 1000;
    for (auto it = udp_.begin(); it != udp_.end();) {
        auto& u = it->second;
        if (now - u->last_activity.load() >= udp_limit) {
            {
                std::lock_guard lock(u->mutex);
                u->eof = true;
            }
            u->wake.notify();
            it = udp_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace qm::engine::stack_detail

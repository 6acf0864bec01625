// The packet task: one thread that owns the TCP/IP engine. It waits on the
// device and on posted commands, reads packets in batches, sends each where
// it belongs (fragments put together first), runs the engine's timers and
// the idle sweep, and writes what the engine sends to the device.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/stack/chunks.hpp"
#include "engine/stack/core.hpp"
#include "engine/stack/lwip_glue.hpp"

extern "C" {
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

namespace qm::engine::stack_detail {

namespace {

constexpr size_t kMaxPacket = kChunkSize;
constexpr int kReadBatch = 64;
constexpr int64_t kSweepEveryMs = 1000;
// After a batch with work the task looks again without sleeping for this
// long: the next packet of a conversation (the answer to what it just
// relayed) often comes sooner than a sleeping thread would wake.
constexpr auto kStayAwake = std::chrono::microseconds(50);
// A chain of up to this many pieces goes to the device as it is; a longer one
// (an application that reads nothing while its server writes byte by byte
// makes segments of hundreds) is made whole first.
constexpr size_t kMaxPieces = 64;

Error stack_gone() { return Error(ErrorKind::BrokenPipe, "the packet stack has stopped"); }

// The chain's pieces as iovecs; 0 when there are more than out.size().
size_t gather(const pbuf* p, std::span<iovec> out) {
    size_t n = 0;
    for (const pbuf* q = p; q; q = q->next) {
        if (q->len == 0) continue;
        if (n == out.size()) return 0;
        out[n++] = {q->payload, q->len};
    }
    return n;
}

}  // namespace

void Core::open_interface() {
    // Bound here for a caller that drives the engine itself (step); the
    // packet task binds it again on its own thread.
    bind_engine(this, engine_copy_);
    engine_ = std::make_unique<EngineState>();
    const auto& e = lw();
    // Nothing of the last core that ran this copy carries over: its timers
    // were set on that core's clock.
    e.restart();
    e.netif_add_noaddr(&engine_->nif, nullptr, setup_interface, e.ip_input);
    e.netif_set_default(&engine_->nif);
    e.netif_set_up(&engine_->nif);
    e.netif_set_link_up(&engine_->nif);
    ip6_addr_t any6{};
    e.netif_ip6_addr_set(&engine_->nif, 0, &any6);
    e.netif_ip6_addr_set_state(&engine_->nif, 0, IP6_ADDR_PREFERRED);
}

void Core::run() {
    pthread_setname_np(pthread_self(), "qm-packets");
    bind_engine(this, engine_copy_);
    const auto& e = lw();
    // Packets are read straight into a buffer the engine can take over, so a
    // large segment is not copied again on its way in.
    pbuf* buf = nullptr;
    epoll_event events[4];
    Clock::time_point awake_until{};
    while (!stopping_) {
        int timeout = 0;
        if (Clock::now() >= awake_until) {
            u32_t sleep = e.sys_timeouts_sleeptime();
            timeout = static_cast<int>(std::min<u32_t>(sleep, kSweepEveryMs));
        }
        int n = ::epoll_wait(epoll_.get(), events, 4, timeout);
        if (n < 0 && errno != EINTR) {
            fail(Error::last_os());
            break;
        }

        size_t work = take_commands();
        if (stopping_) break;

        bool failed = false;
        for (int i = 0; i < kReadBatch; ++i, ++work) {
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
            dispatch(static_cast<uint8_t*>(buf->payload), *r.value(), &buf);
        }
        if (failed) break;
        if (work > 0) awake_until = Clock::now() + kStayAwake;

        e.sys_check_timeouts();
        if (now_ms() - last_sweep_ >= kSweepEveryMs) sweep();
        wake_fed();
    }
    if (buf) pbuf_free(buf);
    shutdown_engine();
}

void Core::step(std::span<const uint8_t> packet) {
    take_commands();
    if (!packet.empty() && packet.size() <= kMaxPacket) {
        pbuf* buf = Chunks::take_pbuf();
        std::memcpy(buf->payload, packet.data(), packet.size());
        dispatch(static_cast<uint8_t*>(buf->payload), packet.size(), &buf);
        if (buf) pbuf_free(buf);
    }
    lw().sys_check_timeouts();
    if (now_ms() - last_sweep_ >= kSweepEveryMs) sweep();
    wake_fed();
}

void Core::shutdown_engine() {
    // Wake-ups owed by the last batch, whichever way it ended.
    wake_fed();
    const auto& e = lw();
    // Reset what is still open toward the applications; the device closes next.
    for (auto& [id, conn] : std::unordered_map(tcp_)) {
        if (tcp_pcb* pcb = take_block(*conn)) e.tcp_abort(pcb);
        detach(*conn, stack_gone());
    }
    tcp_.clear();
    // What is left is the engine's alone: blocks closed by the program and
    // still finishing, half-open ones (each tells the half-open list).
    while (*e.active_pcbs) e.tcp_abort(*e.active_pcbs);
    while (*e.time_wait_pcbs) e.tcp_abort(*e.time_wait_pcbs);
    listeners_.close_all();
    for (auto& [key, u] : std::unordered_map(udp_)) end_udp(*u);
    udp_.clear();
    released_.clear();
    e.netif_remove(&engine_->nif);
    bind_engine(nullptr, nullptr);
    close_commands();
    // The copy is clean again: another core may run it.
    give_back_engine(std::exchange(engine_copy_, nullptr));
}

void Core::sweep() {
    int64_t now = now_ms();
    last_sweep_ = now;
    sweep_tcp(now);
    sweep_udp(now);
    listeners_.sweep(now);
}

void Core::dispatch(uint8_t* data, size_t len, pbuf** donor) {
    auto parsed = packet::parse({data, len});
    if (!parsed) {
        push_accepted(NonIpPacket{std::vector<uint8_t>(data, data + len)});
        return;
    }
    if (parsed->fragment) {
        // Handled at once from the reassembly's buffer, copied where kept.
        auto whole = reassembly_.add({data, len}, *parsed, now_ms());
        if (!whole) return;
        data = whole->data();
        len = whole->size();
        parsed = packet::parse(*whole);
        if (!parsed || parsed->fragment) return;
        donor = nullptr;
    }
    if (parsed->tcp) {
        input_tcp(data, len, *parsed, donor);
    } else if (parsed->udp) {
        input_udp(data, len, *parsed);
    } else {
        input_raw(data, len, *parsed);
    }
}

void Core::input_raw(const uint8_t* data, size_t len, const packet::Parsed& parsed) {
    RawPacket raw;
    raw.source = parsed.source;
    raw.destination = parsed.destination;
    raw.protocol = parsed.protocol;
    size_t end = std::min(parsed.total_length, len);
    if (parsed.transport_offset <= end) raw.payload.assign(data + parsed.transport_offset, data + end);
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

void Core::emit(pbuf* p) {
    // Hand the packet to the device, with its checksum and segmentation left
    // to the kernel (see offload.hpp).
    if (!p || p->tot_len == 0) return;
    iovec iov[kMaxPieces];
    size_t n = gather(p, iov);
    if (n == 0) {
        if (!flat_) flat_ = std::make_unique<uint8_t[]>(0xffff);
        n = pbuf_copy_partial(p, flat_.get(), p->tot_len, 0);
        iov[0] = {flat_.get(), n};
        n = 1;
    }
    auto* head = static_cast<uint8_t*>(iov[0].iov_base);
    VnetHdr hdr = offload_header({head, iov[0].iov_len}, p->tot_len, config_.mtu, gso_mss_);
    // A packet the device refuses is lost like one lost on a wire: the engine
    // retransmits TCP, and nothing else is sent from here.
    (void)gate_.write(std::span<const iovec>(iov, n), hdr);
}

}  // namespace qm::engine::stack_detail

#include "engine/stack/lwip_glue.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>

#include "common/log.hpp"
#include "engine/stack/core.hpp"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
}

namespace {

constexpr const char* kTarget = "quillmarrow_lib::engine::stack";

// The core whose packet task runs an engine on this thread, and that copy
// of the engine with its slot for the program's registration on each block.
thread_local qm::engine::stack_detail::Core* g_core = nullptr;
thread_local const qm_lwip_engine* g_engine = nullptr;
thread_local u8_t g_slot = 0;

}  // namespace

// The copies the build linked in (see qm_lwip_engine.h).
#ifndef QM_LWIP_COPIES
#define QM_LWIP_COPIES 1
#endif
extern "C" {
#if QM_LWIP_COPIES > 1
extern const struct qm_lwip_engine qm1_qm_lwip_table;
#endif
#if QM_LWIP_COPIES > 2
extern const struct qm_lwip_engine qm2_qm_lwip_table;
extern const struct qm_lwip_engine qm3_qm_lwip_table;
#endif
#if QM_LWIP_COPIES > 4
extern const struct qm_lwip_engine qm4_qm_lwip_table;
extern const struct qm_lwip_engine qm5_qm_lwip_table;
extern const struct qm_lwip_engine qm6_qm_lwip_table;
extern const struct qm_lwip_engine qm7_qm_lwip_table;
#endif
}
static_assert(QM_LWIP_COPIES == 1 || QM_LWIP_COPIES == 2 || QM_LWIP_COPIES == 4 || QM_LWIP_COPIES == 8,
              "the engine is linked in 1, 2, 4 or 8 copies");

// The engine's clock (the clock of the core that runs it on this thread) and
// initial sequence numbers.
extern "C" u32_t sys_now(void) {
    return static_cast<u32_t>(g_core ? g_core->now_ms() : qm::engine::stack_detail::steady_ms());
}

extern "C" u32_t qm_lwip_tcp_isn(const ip_addr_t*, u16_t, const ip_addr_t*, u16_t) {
#ifdef QM_FUZZING
    return 0x10000000;  // fixed, so that fuzz inputs can complete handshakes
#else
    return arc4random();
#endif
}

// The engine's diagnostics: pieces of text in printf form, to the log.
extern "C" void qm_lwip_diag(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    size_t len = std::min(static_cast<size_t>(n), sizeof text - 1);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
    if (len == 0) return;
    QM_WARN(kTarget, "packet engine: {}", std::string_view(text, len));
}

// A failed assertion of the engine: its state is broken, so the process ends.
extern "C" void qm_lwip_assert(const char* message, const char* file, int line) {
    if (qm::log::enabled(qm::log::Level::Error)) {
        QM_ERROR(kTarget, "packet engine assertion failed: {} ({}:{})", message, file, line);
    } else {
        std::fprintf(stderr, "packet engine assertion failed: %s (%s:%d)\n", message, file, line);
    }
    std::abort();
}

namespace qm::engine::stack_detail {

namespace {

err_t output_ip4(struct netif*, struct pbuf* p, const ip4_addr_t*) {
    if (g_core) g_core->emit(p);
    return ERR_OK;
}

err_t output_ip6(struct netif*, struct pbuf* p, const ip6_addr_t*) {
    if (g_core) g_core->emit(p);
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

err_t cb_held_sent(void* arg, struct tcp_pcb*, u16_t len) {
    auto* held = static_cast<Held*>(arg);
    if (held && held->acknowledged) held->acknowledged(*held, len);
    return ERR_OK;
}

// A block's callbacks to the connection, or none.
void route_callbacks(tcp_pcb* pcb, TcpConn* conn) {
    lw().tcp_arg(pcb, conn);
    lw().tcp_recv(pcb, conn ? cb_recv : nullptr);
    lw().tcp_sent(pcb, conn ? cb_sent : nullptr);
    lw().tcp_err(pcb, conn ? cb_error : nullptr);
}

// Registrations: what the engine does with a block's slot when it frees the
// block (tcp_free, reached on every path) or, for a listener, when a new
// connection arrives.
void connection_freed(u8_t, void* data) {
    if (data) static_cast<TcpConn*>(data)->pcb = nullptr;
}

void half_open_freed(u8_t, void* data) {
    if (data && g_core) g_core->forget_half_open(data);
}

void held_freed(u8_t, void* data) { delete static_cast<Held*>(data); }

err_t passive_open(u8_t, struct tcp_pcb_listen*, struct tcp_pcb* pcb) {
    if (!g_core) return ERR_VAL;
    g_core->on_half_open(pcb);
    return ERR_OK;
}

const tcp_ext_arg_callbacks kConnection = {connection_freed, nullptr};
const tcp_ext_arg_callbacks kHalfOpen = {half_open_freed, nullptr};
const tcp_ext_arg_callbacks kListener = {nullptr, passive_open};
const tcp_ext_arg_callbacks kHeld = {held_freed, nullptr};
const tcp_ext_arg_callbacks kNothing = {nullptr, nullptr};

}  // namespace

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

namespace {

struct Copy {
    const qm_lwip_engine* engine;
    std::once_flag ready;
    u8_t slot = 0;
    std::atomic<bool> taken{false};
};

Copy g_copies[] = {
    {&qm_lwip_table, {}, 0, {}},
#if QM_LWIP_COPIES > 1
    {&qm1_qm_lwip_table, {}, 0, {}},
#endif
#if QM_LWIP_COPIES > 2
    {&qm2_qm_lwip_table, {}, 0, {}},
    {&qm3_qm_lwip_table, {}, 0, {}},
#endif
#if QM_LWIP_COPIES > 4
    {&qm4_qm_lwip_table, {}, 0, {}},
    {&qm5_qm_lwip_table, {}, 0, {}},
    {&qm6_qm_lwip_table, {}, 0, {}},
    {&qm7_qm_lwip_table, {}, 0, {}},
#endif
};

Copy* copy_of(const qm_lwip_engine* engine) {
    for (auto& c : g_copies) {
        if (c.engine == engine) return &c;
    }
    return nullptr;
}

}  // namespace

size_t engine_copies() { return std::size(g_copies); }

const qm_lwip_engine* take_engine() {
    for (auto& c : g_copies) {
        bool expected = false;
        if (!c.taken.compare_exchange_strong(expected, true)) continue;
        std::call_once(c.ready, [&c] {
            c.engine->init();
            c.slot = c.engine->tcp_ext_arg_alloc_id();
        });
        return c.engine;
    }
    return nullptr;
}

void give_back_engine(const qm_lwip_engine* engine) {
    if (Copy* c = copy_of(engine)) c->taken = false;
}

void bind_engine(Core* core, const qm_lwip_engine* engine) {
    Copy* c = copy_of(engine);
    g_core = core;
    g_engine = c ? c->engine : nullptr;
    g_slot = c ? c->slot : 0;
}

const qm_lwip_engine& lw() { return *g_engine; }

err_t setup_interface(struct netif* nif) {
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

tcp_pcb* listen_on(uint16_t port) {
    tcp_pcb* pcb = lw().tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return nullptr;
    if (lw().tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
        lw().tcp_close(pcb);
        return nullptr;
    }
    tcp_pcb* listener = lw().tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
    if (!listener) {
        lw().tcp_close(pcb);
        return nullptr;
    }
    lw().tcp_ext_arg_set_callbacks(listener, g_slot, &kListener);
    lw().tcp_accept(listener, cb_accept);
    return listener;
}

void attach(tcp_pcb* pcb, TcpConn* conn) {
    lw().tcp_ext_arg_set_callbacks(pcb, g_slot, &kConnection);
    lw().tcp_ext_arg_set(pcb, g_slot, conn);
    route_callbacks(pcb, conn);
}

void attach_half_open(tcp_pcb* pcb, void* entry) {
    lw().tcp_ext_arg_set_callbacks(pcb, g_slot, &kHalfOpen);
    lw().tcp_ext_arg_set(pcb, g_slot, entry);
}

void* half_open_entry(tcp_pcb* pcb) {
    return pcb->ext_args[g_slot].callbacks == &kHalfOpen ? lw().tcp_ext_arg_get(pcb, g_slot) : nullptr;
}

void detach_block(tcp_pcb* pcb) {
    lw().tcp_ext_arg_set_callbacks(pcb, g_slot, &kNothing);
    lw().tcp_ext_arg_set(pcb, g_slot, nullptr);
    route_callbacks(pcb, nullptr);
}

void hold_until_freed(tcp_pcb* pcb, Held* held, void (*acknowledged)(Held& held, uint16_t len)) {
    held->acknowledged = acknowledged;
    lw().tcp_arg(pcb, held);
    lw().tcp_sent(pcb, acknowledged ? cb_held_sent : nullptr);
    lw().tcp_ext_arg_set_callbacks(pcb, g_slot, &kHeld);
    lw().tcp_ext_arg_set(pcb, g_slot, held);
}

std::chrono::milliseconds longest_time_wait() {
    // The slow timer frees a block once more than 2 MSL have passed, checked
    // every slow period.
    return std::chrono::milliseconds(2 * TCP_MSL + 2 * TCP_SLOW_INTERVAL);
}

}  // namespace qm::engine::stack_detail

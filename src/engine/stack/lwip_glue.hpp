// The TCP/IP engine's side of the stack: the hooks the engine calls (clock,
// initial sequence numbers, diagnostics), the interface it sends through, the
// callbacks of its connection blocks, and the registrations through which
// the engine tells the program that it frees a block.
//
// The engine frees blocks on paths without any callback (a block in
// TIME-WAIT when its time is up or when a new attempt takes it over, a
// half-open block that times out); every block the program refers to is
// registered, so the reference is cleared on every path.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "common/addr.hpp"

extern "C" {
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/tcp.h"
#include "qm_lwip_engine.h"
}

namespace qm::engine::stack_detail {

class Core;
struct TcpConn;

// The engine's own state, touched only by the packet task.
struct EngineState {
    struct netif nif {};
};

ip_addr_t to_lwip(const IpAddr& a);
IpAddr from_lwip(const ip_addr_t& a);

// The copies of the engine linked into the program: each runs on one packet
// thread at a time.
size_t engine_copies();
// Takes a copy no core runs, readied (once per process); nullptr when every
// copy is taken. Handing it back makes it free for another core.
const qm_lwip_engine* take_engine();
void give_back_engine(const qm_lwip_engine* engine);

// Hands the engine's hooks on the calling thread to the core that runs
// `engine` there; nullptr when none does any more.
void bind_engine(Core* core, const qm_lwip_engine* engine);

// The copy of the engine bound to the calling thread.
const qm_lwip_engine& lw();

// Fills in the engine's one interface: everything it sends goes to the core.
err_t setup_interface(struct netif* nif);

// A listener on the port. Each new half-open connection and each completed
// handshake go to the core.
tcp_pcb* listen_on(uint16_t port);

// The block's callbacks go to the connection, and the engine's freeing of
// the block, on any path, clears conn->pcb.
void attach(tcp_pcb* pcb, TcpConn* conn);
// A half-open block: freeing it tells the core, with `entry`.
void attach_half_open(tcp_pcb* pcb, void* entry);
// The entry a half-open block was attached with (nullptr: none).
void* half_open_entry(tcp_pcb* pcb);
// Undoes any of these: from now on nothing about the block reaches the program.
void detach_block(tcp_pcb* pcb);

// Something the engine's block refers to, kept until the engine frees it.
struct Held {
    virtual ~Held() = default;
    // Told of the bytes the application acknowledges meanwhile (none: not told).
    void (*acknowledged)(Held& held, uint16_t len) = nullptr;
};
// A block the program has let go of (detach_block): `held` is deleted when
// the engine frees it, on any path (at once, if it does so inside a call),
// and hears of acknowledgements through `acknowledged` until then.
void hold_until_freed(tcp_pcb* pcb, Held* held, void (*acknowledged)(Held& held, uint16_t len) = nullptr);

// The longest a connection block stays in TIME-WAIT before the engine frees it.
std::chrono::milliseconds longest_time_wait();

}  // namespace qm::engine::stack_detail

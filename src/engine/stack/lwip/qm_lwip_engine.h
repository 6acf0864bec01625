/* One copy of the TCP/IP engine, reached through a table of its entry
 * points. The engine keeps its state in globals, so the build links several
 * copies of it with their symbols renamed (qm1_, qm2_, ...): each packet
 * thread runs a copy of its own, and the program calls that copy only
 * through its table, never by the engine's own names. Functions that touch
 * no global state (the packet buffers') are called directly. */
#ifndef QM_LWIP_ENGINE_H
#define QM_LWIP_ENGINE_H

#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/tcp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qm_lwip_engine {
    void (*init)(void);
    /* Back to the timers of a fresh start; only while no connection block
     * is left. */
    void (*restart)(void);
    err_t (*ip_input)(struct pbuf* p, struct netif* inp);

    struct netif* (*netif_add_noaddr)(struct netif* netif, void* state, netif_init_fn init, netif_input_fn input);
    void (*netif_set_default)(struct netif* netif);
    void (*netif_set_up)(struct netif* netif);
    void (*netif_set_link_up)(struct netif* netif);
    void (*netif_remove)(struct netif* netif);
    void (*netif_ip6_addr_set)(struct netif* netif, s8_t addr_idx, const ip6_addr_t* addr6);
    void (*netif_ip6_addr_set_state)(struct netif* netif, s8_t addr_idx, u8_t state);

    u32_t (*sys_timeouts_sleeptime)(void);
    void (*sys_check_timeouts)(void);

    struct tcp_pcb* (*tcp_new_ip_type)(u8_t type);
    err_t (*tcp_bind)(struct tcp_pcb* pcb, const ip_addr_t* ipaddr, u16_t port);
    struct tcp_pcb* (*tcp_listen_with_backlog)(struct tcp_pcb* pcb, u8_t backlog);
    void (*tcp_accept)(struct tcp_pcb* pcb, tcp_accept_fn accept);
    void (*tcp_arg)(struct tcp_pcb* pcb, void* arg);
    void (*tcp_recv)(struct tcp_pcb* pcb, tcp_recv_fn recv);
    void (*tcp_sent)(struct tcp_pcb* pcb, tcp_sent_fn sent);
    void (*tcp_err)(struct tcp_pcb* pcb, tcp_err_fn err);
    err_t (*tcp_write)(struct tcp_pcb* pcb, const void* dataptr, u16_t len, u8_t apiflags);
    err_t (*tcp_output)(struct tcp_pcb* pcb);
    err_t (*tcp_shutdown)(struct tcp_pcb* pcb, int shut_rx, int shut_tx);
    void (*tcp_recved)(struct tcp_pcb* pcb, u16_t len);
    err_t (*tcp_close)(struct tcp_pcb* pcb);
    void (*tcp_abort)(struct tcp_pcb* pcb);

    u8_t (*tcp_ext_arg_alloc_id)(void);
    void (*tcp_ext_arg_set_callbacks)(struct tcp_pcb* pcb, uint8_t id, const struct tcp_ext_arg_callbacks* callbacks);
    void (*tcp_ext_arg_set)(struct tcp_pcb* pcb, uint8_t id, void* arg);
    void* (*tcp_ext_arg_get)(const struct tcp_pcb* pcb, uint8_t id);

    /* The key of the connection table's hash (the table must be empty), and
     * that hash of a connection's addresses and ports. */
    void (*tcp_table_set_key)(u64_t k0, u64_t k1);
    u64_t (*tcp_table_hash)(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port);

    /* The engine's lists of connections still open and in TIME-WAIT. */
    struct tcp_pcb** active_pcbs;
    struct tcp_pcb** time_wait_pcbs;
};

/* The copy this table belongs to: the build renames it with the copy's
 * other symbols (qm1_qm_lwip_table, ...). */
extern const struct qm_lwip_engine qm_lwip_table;

#ifdef __cplusplus
}
#endif

#endif

/* The table of one copy of the engine: built with the engine's sources, so
 * that renaming a copy's symbols renames the functions it points to too. */
#include "qm_lwip_engine.h"

#include "lwip/init.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/timeouts.h"

/* Timers as lwip_init left them, started from now: each packet task that
 * runs this copy starts it afresh on its own clock. */
static void restart(void)
{
    sys_timeouts_restart();
    tcp_tmr_restart();
}

const struct qm_lwip_engine qm_lwip_table = {
    .init = lwip_init,
    .restart = restart,
    .ip_input = ip_input,
    .netif_add_noaddr = netif_add_noaddr,
    .netif_set_default = netif_set_default,
    .netif_set_up = netif_set_up,
    .netif_set_link_up = netif_set_link_up,
    .netif_remove = netif_remove,
    .netif_ip6_addr_set = netif_ip6_addr_set,
    .netif_ip6_addr_set_state = netif_ip6_addr_set_state,
    .sys_timeouts_sleeptime = sys_timeouts_sleeptime,
    .sys_check_timeouts = sys_check_timeouts,
    .tcp_new_ip_type = tcp_new_ip_type,
    .tcp_bind = tcp_bind,
    .tcp_listen_with_backlog = tcp_listen_with_backlog,
    .tcp_accept = tcp_accept,
    .tcp_arg = tcp_arg,
    .tcp_recv = tcp_recv,
    .tcp_sent = tcp_sent,
    .tcp_err = tcp_err,
    .tcp_write = tcp_write,
    .tcp_output = tcp_output,
    .tcp_shutdown = tcp_shutdown,
    .tcp_recved = tcp_recved,
    .tcp_close = tcp_close,
    .tcp_abort = tcp_abort,
    .tcp_ext_arg_alloc_id = tcp_ext_arg_alloc_id,
    .tcp_ext_arg_set_callbacks = tcp_ext_arg_set_callbacks,
    .tcp_ext_arg_set = tcp_ext_arg_set,
    .tcp_ext_arg_get = tcp_ext_arg_get,
    .tcp_table_set_key = tcp_table_set_key,
    .tcp_table_hash = tcp_table_hash,
    .active_pcbs = &tcp_active_pcbs,
    .time_wait_pcbs = &tcp_tw_pcbs,
};

/* Options of the TCP/IP engine under the user-space stack.
 *
 * The engine runs on one thread of its own (the stack's packet task) without
 * an operating-system layer; every stream operation is handed to that thread.
 * It terminates TCP only: UDP, ICMP and everything else is taken out of the
 * packet path before the engine sees it. Packets come from the local kernel
 * through the TUN device, which may leave checksums to be completed, so
 * incoming checksums are not verified and outgoing TCP checksums are left to
 * the kernel (see the device's virtio header). */
#ifndef QM_LWIPOPTS_H
#define QM_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_STATS 0
#define LWIP_SINGLE_NETIF 1

/* Memory from the system allocator, without pool limits. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
/* Read buffers of the packet task come from a pool of its own. */
#define LWIP_SUPPORT_CUSTOM_PBUF 1

/* Layer 3 only. */
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define IP_FORWARD 0
#define IP_REASSEMBLY 0
#define IP_FRAG 0
#define LWIP_IPV6_FRAG 0
#define LWIP_IPV6_REASS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_ICMP 0
#define LWIP_RAW 0
#define LWIP_UDP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0

#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP6 0
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_TCP 0
#define CHECKSUM_GEN_ICMP6 1

/* TCP: large windows with scaling, about 1 MiB of send buffer. */
#define LWIP_TCP 1
/* <netinet/tcp.h> has a TCP_MSS of its own (512); the engine's is this one. */
#undef TCP_MSS
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / TCP_MSS)
#define TCP_SNDLOWAT 32768
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0
/* Both ends are on this machine, so no segment lingers in a network; the
 * segment lifetime bounds how long a closing connection waits instead. TIME-WAIT
 * and LAST-ACK last 2 MSL from the last segment (2 to 2.5 s with the slow
 * timer's 500 ms steps): long enough for the engine's first retransmission of
 * its FIN (its retransmission time-out is at least three slow periods) and for
 * the application's FIN to come again (Linux waits at least 200 ms, doubling)
 * and still be acknowledged. The program learns of every block the engine
 * frees (see LWIP_TCP_PCB_NUM_EXT_ARGS), so this value guards no pointer. */
#define TCP_MSL 1000UL
/* One slot per connection block: the program registers the blocks it refers
 * to and hears from the engine when it frees one. */
#define LWIP_TCP_PCB_NUM_EXT_ARGS 1

#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_HOSTNAME 0
#define LWIP_NUM_NETIF_CLIENT_DATA 0

/* The initial sequence number is random (the engine's default is predictable). */
#define LWIP_HOOK_FILENAME "qm_lwip_hooks.h"
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
    qm_lwip_tcp_isn(local_ip, local_port, remote_ip, remote_port)

/* LWIP_DEBUG stays undefined: the engine tests it with #ifdef, and any value
 * would compile in its debug output. */

#endif

#!/usr/bin/env bash
# The test network: throwaway network namespaces standing in for a computer
# with two uplinks and for the internet behind them. Nothing here touches the
# machine's own namespace.
#
#   netns.sh up PREFIX      build PREFIX-client and PREFIX-world
#   netns.sh down PREFIX    remove them (and stop what runs inside)
#
# PREFIX-world holds the health-probe addresses 1.1.1.1, 8.8.8.8,
# 2606:4700:4700::1111 and 2001:4860:4860::8888 and the test servers
# 203.0.113.10 and 2001:db8:f00::10 on its loopback. PREFIX-client reaches it
# through two veth uplinks named like real ones:
#
#   eth0   192.168.10.2/24 via 192.168.10.1   2001:db8:10::2/64 via 2001:db8:10::1   metric 100
#   wlan0  192.168.20.2/24 via 192.168.20.1   2001:db8:20::2/64 via 2001:db8:20::1   metric 200
#
# The world ends of the uplinks are up0 and up1.
set -euo pipefail

cmd=${1:?usage: netns.sh up|down PREFIX}
P=${2:?usage: netns.sh up|down PREFIX}
C=$P-client
W=$P-world

in_c() { ip netns exec "$C" "$@"; }
in_w() { ip netns exec "$W" "$@"; }

down() {
    for ns in "$C" "$W"; do
        if ip netns list | awk '{print $1}' | grep -qx "$ns"; then
            pids=$(ip netns pids "$ns" 2>/dev/null || true)
            [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
            ip netns del "$ns" 2>/dev/null || true
        fi
    done
}

up() {
    down
    ip netns add "$C"
    ip netns add "$W"
    trap 'down' ERR

    for ns in "$C" "$W"; do
        ip -n "$ns" link set lo up
        ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
    done

    for a in 1.1.1.1/32 8.8.8.8/32 203.0.113.10/32; do ip -n "$W" addr add "$a" dev lo; done
    for a in 2606:4700:4700::1111/128 2001:4860:4860::8888/128 2001:db8:f00::10/128; do
        ip -n "$W" -6 addr add "$a" dev lo
    done
    ip netns exec "$W" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

    local i=0
    for dev in eth0 wlan0; do
        local net=$((10 * (i + 1)))
        ip -n "$C" link add "$dev" type veth peer name "up$i" netns "$W"
        ip -n "$C" addr add "192.168.$net.2/24" dev "$dev"
        ip -n "$C" -6 addr add "2001:db8:$net::2/64" dev "$dev" nodad
        ip -n "$W" addr add "192.168.$net.1/24" dev "up$i"
        ip -n "$W" -6 addr add "2001:db8:$net::1/64" dev "up$i" nodad
        ip -n "$C" link set "$dev" up
        ip -n "$W" link set "up$i" up
        ip -n "$C" route add default via "192.168.$net.1" dev "$dev" metric $((100 * (i + 1)))
        ip -n "$C" -6 route add default via "2001:db8:$net::1" dev "$dev" metric $((100 * (i + 1)))
        i=$((i + 1))
    done
    trap - ERR
}

case "$cmd" in
    up) up ;;
    down) down ;;
    *) echo "usage: netns.sh up|down PREFIX" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Benchmark of the relay path: the same throwaway namespaces measured twice,
# once directly (no adapter: the client namespace's default route) and once
# through QuillMarrow's adapter and user-space stack. Prints the figures and
# their ratios. Run as root after scripts/setup.sh; it never touches the
# machine's own network.
#
#   scripts/bench.sh [SECONDS]     seconds per measurement (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
T=${1:-5}
for tool in iperf3 python3; do
    command -v "$tool" >/dev/null || { echo "bench.sh needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x build/quillmarrow ] && [ -x build/qm_conn_rate ] || { echo "build first: scripts/setup.sh" >&2; exit 1; }

P=qmbench-$$
C=$P-client
W=$P-world
work=$(mktemp -d)
engine_pid=
cleanup() {
    [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null || true
    tests/rig/netns.sh down "$P" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

tests/rig/netns.sh up "$P"
# A resolvectl that only records: the engine runs as root here and must not
# hand a test namespace's adapter to the machine's own resolver.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/resolvectl"
chmod +x "$work/bin/resolvectl"

ip netns exec "$W" sh -c "iperf3 -s -D >/dev/null 2>&1; \
    nohup build/qm_conn_rate serve 5300 >/dev/null 2>&1 & \
    nohup python3 tests/rig/servers.py --reports $work >/dev/null 2>&1 &"
sleep 1

in_client() { ip netns exec "$C" "$@"; }

# Bits per second received in one iperf3 run (arguments: its options).
iperf() {
    local out
    out=$(in_client iperf3 -c 203.0.113.10 -t "$T" -J "$@" 2>/dev/null) || { echo 0; return; }
    python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' <<<"$out"
}
conns() {
    in_client build/qm_conn_rate run 203.0.113.10 5300 "$T" 32 | awk '{print int($1)}'
}
measure() {
    local name=$1
    echo "measuring $name..." >&2
    up1=$(iperf); sleep 1
    down1=$(iperf -R); sleep 1
    up4=$(iperf -P 4); sleep 1
    down4=$(iperf -R -P 4); sleep 1
    cps=$(conns); sleep 1
    echo "$up1 $down1 $up4 $down4 $cps"
}

read -r d_up1 d_down1 d_up4 d_down4 d_cps < <(measure direct)

in_client env PATH="$work/bin:$PATH" build/quillmarrow --headless --config "$work/config" \
    >"$work/status.log" 2>"$work/engine.log" &
engine_pid=$!
for _ in $(seq 1 100); do
    grep -q '"on":true' "$work/status.log" 2>/dev/null && break
    sleep 0.1
done
grep -q '"on":true' "$work/status.log" || { echo "the engine did not start:" >&2; cat "$work/engine.log" >&2; exit 1; }

read -r s_up1 s_down1 s_up4 s_down4 s_cps < <(measure "through the stack")
kill "$engine_pid"
wait "$engine_pid" || true
engine_pid=

python3 - "$d_up1" "$d_down1" "$d_up4" "$d_down4" "$d_cps" "$s_up1" "$s_down1" "$s_up4" "$s_down4" "$s_cps" <<'PY'
import sys
v = [float(x) for x in sys.argv[1:]]
rows = [("1 stream, upload (Gbit/s)", 0, 1e9), ("1 stream, download (Gbit/s)", 1, 1e9),
        ("4 streams, upload (Gbit/s)", 2, 1e9), ("4 streams, download (Gbit/s)", 3, 1e9),
        ("connections per second", 4, 1)]
print(f"{'':32}{'direct':>10}{'stack':>10}{'ratio':>8}")
for name, i, scale in rows:
    d, s = v[i] / scale, v[i + 5] / scale
    ratio = f"{s / d:.0%}" if d else "-"
    fmt = "{:>10.2f}" if scale > 1 else "{:>10.0f}"
    print(f"{name:32}" + fmt.format(d) + fmt.format(s) + f"{ratio:>8}")
PY

#!/usr/bin/env bash
# Benchmark of the relay path: the same throwaway namespaces measured twice,
# once directly (no adapter: the client namespace's default route) and once
# through QuillMarrow's adapter and user-space stack. Prints one table with
# both figures and their ratios. Run as root after scripts/setup.sh; it never
# touches the machine's own network.
#
#   scripts/bench.sh [SECONDS]     seconds per throughput measurement (default 5)
#
# Rows: one iperf3 stream each way; 4 and 8 separate iperf3 processes each way
# (separate processes, so that one client's own thread does not cap the
# direct figure); connections per second (one byte each way, then close, from
# 32 threads); the round trip of one byte on an open connection (median and
# 99th percentile); then, through the stack only, resident memory (idle, with
# 5000 idle connections open, 10 s after they closed), processor time while
# idle (no flows, 5000 idle flows) and one download stream with 5000 idle
# flows open against the same stream with none. For the 4- and 8-flow rows
# and the connection row it also reads the whole machine's busy processor
# time, as processor seconds per GB moved or microseconds per connection
# (which bound the stack once every core is busy), the machine's idle share
# and its load in a quiet second before, and how busy the stack's packet and
# worker threads were.
set -euo pipefail
cd "$(dirname "$0")/.."
T=${1:-5}
IDLE_FLOWS=5000
for tool in iperf3 python3; do
    command -v "$tool" >/dev/null || { echo "bench.sh needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
for tool in quillmarrow qm_conn_rate qm_flows; do
    [ -x "build/$tool" ] || { echo "build first: scripts/setup.sh" >&2; exit 1; }
done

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

SERVER=203.0.113.10
# servers.py also answers the health probes (port 443 of the probe addresses).
ip netns exec "$W" sh -c "for p in \$(seq 5201 5208); do iperf3 -s -D -p \$p >/dev/null 2>&1; done; \
    nohup build/qm_conn_rate serve 5300 >/dev/null 2>&1 & \
    nohup build/qm_flows serve 5400 >/dev/null 2>&1 & \
    nohup python3 tests/rig/servers.py --reports $work >/dev/null 2>&1 &"
sleep 1

in_client() { ip netns exec "$C" "$@"; }

# N separate iperf3 clients run at once on ports 5201.. (arguments: N, then
# iperf3 options), each leaving its report in $work/iperf-I.json.
run_iperf() {
    local n=$1
    shift
    local pids=()
    for i in $(seq 1 "$n"); do
        in_client iperf3 -c "$SERVER" -p $((5200 + i)) -t "$T" -J "$@" >"$work/iperf-$i.json" 2>/dev/null &
        pids+=($!)
    done
    wait "${pids[@]}" || true
}
# Bits per second received, summed over the last N reports; given a file, the
# bytes received are written to it as well.
sum_iperf() {
    python3 - "$work" "$1" "${2:-}" <<'PY'
import json, sys
total = moved = 0
for i in range(1, int(sys.argv[2]) + 1):
    try:
        received = json.load(open(f"{sys.argv[1]}/iperf-{i}.json"))["end"]["sum_received"]
        total += received["bits_per_second"]
        moved += received["bytes"]
    except Exception:
        pass
if sys.argv[3]:
    open(sys.argv[3], "w").write(f"{moved}\n")
print(int(total))
PY
}
iperf() {
    run_iperf "$@"
    sum_iperf "$1"
}
conns() {
    local out
    out=$(in_client build/qm_conn_rate run "$SERVER" 5300 "$T" 32) || echo "connections: $out" >&2
    awk '{print int($1)}' <<<"$out"
}
latency() { in_client build/qm_flows pingpong "$SERVER" 5400 20000 || echo "0 0"; }

# The whole machine's busy and total processor ticks: busy is user, nice,
# system, irq, softirq and steal (guest time is already inside user), total
# adds idle and iowait.
busy_ticks() {
    awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat
}
# One line per thread of the engine: its id, its name and its user + system
# ticks. The name is taken between the first "(" and the last ")", since a
# name may hold spaces; a thread that ends during the read is skipped.
thread_ticks() {
    [ -n "$engine_pid" ] || return 0
    awk 'match($0, /\(.*\)/) {
             name = substr($0, RSTART + 1, RLENGTH - 2); gsub(/ /, "_", name)
             split(substr($0, RSTART + RLENGTH + 1), f, " ")
             print $1, name, f[12] + f[13]
         }' /proc/"$engine_pid"/task/*/stat 2>/dev/null || true
}
snapshot() {
    echo "wall $(date +%s%N)"
    echo "cpu $(busy_ticks)"
    thread_ticks | sed 's/^/thread /'
}
# Runs a command between two snapshots of the machine's and the engine's
# processor time, kept as $work/busy-LABEL.before and .after; the caller
# writes the bytes the command moved to .moved. The machine-wide figures count
# every program, so a quiet second before the run (.quiet to .before) shows
# how much of them is someone else's load.
with_busy() {
    local label=$1
    shift
    snapshot >"$work/busy-$label.quiet"
    sleep 1
    snapshot >"$work/busy-$label.before"
    "$@"
    snapshot >"$work/busy-$label.after"
}

# Arguments: what is measured (for the progress line), then a short tag that
# names its with_busy records.
measure() {
    echo "measuring $1..." >&2
    local tag=$2
    local up1 down1 up4 down4 up8 down8 cps lat
    up1=$(iperf 1); sleep 1
    down1=$(iperf 1 -R); sleep 1
    # Timed around the clients alone, so that adding up their reports is not
    # counted as the relay's work.
    with_busy "$tag-up4" run_iperf 4
    up4=$(sum_iperf 4 "$work/busy-$tag-up4.moved"); sleep 1
    with_busy "$tag-down4" run_iperf 4 -R
    down4=$(sum_iperf 4 "$work/busy-$tag-down4.moved"); sleep 1
    with_busy "$tag-up8" run_iperf 8
    up8=$(sum_iperf 8 "$work/busy-$tag-up8.moved"); sleep 1
    with_busy "$tag-down8" run_iperf 8 -R
    down8=$(sum_iperf 8 "$work/busy-$tag-down8.moved"); sleep 1
    with_busy "$tag-conn" conns >"$work/conns"
    cps=$(cat "$work/conns")
    echo $((cps * T)) >"$work/busy-$tag-conn.moved"
    sleep 1
    lat=$(latency)
    echo "$up1 $down1 $up4 $down4 $up8 $down8 $cps $lat"
}

# Resident kilobytes and processor ticks (user + system) of the engine.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$engine_pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$engine_pid/stat"; }
# Percent of one core used by the engine over 10 s.
cpu_percent() {
    local a b
    a=$(cpu_ticks)
    sleep 10
    b=$(cpu_ticks)
    python3 -c "import os,sys; print(round((int(sys.argv[2]) - int(sys.argv[1])) / os.sysconf('SC_CLK_TCK') / 10 * 100, 2))" "$a" "$b"
}

read -r -a direct < <(measure direct direct)

# Started directly (not through a shell function), so that $! is the
# program's own process: `ip netns exec` and `env` both hand over by exec.
# A run-time folder of its own keeps its single-instance socket apart from
# any other run's.
mkdir -m 700 "$work/run"
ip netns exec "$C" env PATH="$work/bin:$PATH" XDG_RUNTIME_DIR="$work/run" build/quillmarrow --headless --config "$work/config" \
    >"$work/status.log" 2>"$work/engine.log" &
engine_pid=$!
for _ in $(seq 1 100); do
    grep -q '"on":true' "$work/status.log" 2>/dev/null && break
    sleep 0.1
done
grep -q '"on":true' "$work/status.log" || { echo "the engine did not start:" >&2; cat "$work/engine.log" >&2; exit 1; }

read -r -a stack < <(measure "through the stack" stack)

echo "measuring memory and idle load..." >&2
sleep 2
rss_idle=$(rss_kb)
cpu_idle=$(cpu_percent)
# Started directly too: killing a backgrounded shell function would leave
# the holder, and with it every idle flow, open.
ip netns exec "$C" build/qm_flows hold "$SERVER" 5400 "$IDLE_FLOWS" 600 >"$work/hold.log" 2>&1 &
hold_pid=$!
for _ in $(seq 1 1200); do
    grep -q '^ready' "$work/hold.log" 2>/dev/null && break
    kill -0 "$hold_pid" 2>/dev/null || break
    sleep 0.1
done
if grep -q '^ready' "$work/hold.log"; then
    sleep 2
    rss_flows=$(rss_kb)
    cpu_flows=$(cpu_percent)
    down_flows=$(iperf 1 -R)
else
    echo "the idle flows could not be opened: $(cat "$work/hold.log")" >&2
    rss_flows=0 cpu_flows=0 down_flows=0
fi
kill "$hold_pid" 2>/dev/null || true
wait "$hold_pid" 2>/dev/null || true
sleep 10
rss_after=$(rss_kb)

kill "$engine_pid"
wait "$engine_pid" || true
engine_pid=

python3 - "${direct[@]}" "${stack[@]}" "$rss_idle" "$rss_flows" "$rss_after" "$cpu_idle" "$cpu_flows" \
    "$down_flows" "$IDLE_FLOWS" "$work" <<'PY'
import os, sys
v = [float(x) for x in sys.argv[1:-1]]
work = sys.argv[-1]
hz = os.sysconf("SC_CLK_TCK")
d, s, rest = v[0:9], v[9:18], v[18:]
rss_idle, rss_flows, rss_after, cpu_idle, cpu_flows, down_flows, n = rest
rows = [("1 stream, upload (Gbit/s)", 0, 1e9), ("1 stream, download (Gbit/s)", 1, 1e9),
        ("4 flows, upload (Gbit/s)", 2, 1e9), ("4 flows, download (Gbit/s)", 3, 1e9),
        ("8 flows, upload (Gbit/s)", 4, 1e9), ("8 flows, download (Gbit/s)", 5, 1e9),
        ("connections per second", 6, 1)]
print(f"{'':44}{'direct':>10}{'stack':>10}{'ratio':>8}")
for name, i, scale in rows:
    a, b = d[i] / scale, s[i] / scale
    ratio = f"{b / a:.0%}" if a else "-"
    fmt = "{:>10.2f}" if scale > 1 else "{:>10.0f}"
    print(f"{name:44}" + fmt.format(a) + fmt.format(b) + f"{ratio:>8}")
for name, i in (("round trip, median (µs)", 7), ("round trip, 99th percentile (µs)", 8)):
    print(f"{name:44}{d[i]:>10.1f}{s[i]:>10.1f}{'+' + format(s[i] - d[i], '.1f'):>8}")
print()


def snapshot(path):
    wall, cpu, threads = 0, (0, 0), {}
    for line in open(path):
        f = line.split()
        if f[0] == "wall":
            wall = int(f[1])
        elif f[0] == "cpu":
            cpu = (int(f[1]), int(f[2]))
        elif f[0] == "thread":
            threads[f[1]] = (f[2], int(f[3]))
    return wall, cpu, threads


def busy(label):
    """Processor seconds per GB moved, the machine's idle share (%), the
    cores busy in the quiet second before, and per thread name the cores kept
    busy and the number of such threads; zeros if the run left no records."""
    try:
        (wq, cq, _), (w0, c0, t0), (w1, c1, t1) = (
            snapshot(f"{work}/busy-{label}.{p}") for p in ("quiet", "before", "after"))
        moved = int(open(f"{work}/busy-{label}.moved").read())
    except (OSError, ValueError):
        return 0, 0, 0, {}
    seconds = (w1 - w0) / 1e9
    busy_ticks, total_ticks = c1[0] - c0[0], c1[1] - c0[1]
    threads = {}
    for tid, (name, ticks) in t1.items():
        # A thread started during the run counts from zero.
        cores, count = threads.get(name, (0.0, 0))
        threads[name] = (cores + (ticks - t0.get(tid, (name, 0))[1]) / hz / seconds, count + 1)
    return (busy_ticks / hz / (moved / 1e9) if moved else 0,
            100 * (1 - busy_ticks / total_ticks) if total_ticks else 0,
            (c0[0] - cq[0]) / hz / ((w0 - wq) / 1e9), threads)


kinds = [("4 flows, upload", "up4"), ("4 flows, download", "down4"),
         ("8 flows, upload", "up8"), ("8 flows, download", "down8"), ("connections", "conn")]
runs = {(kind, path): busy(f"{path}-{kind}") for _, kind in kinds for path in ("direct", "stack")}
for name, kind in kinds:
    a, b = runs[kind, "direct"][0], runs[kind, "stack"][0]
    ratio = f"{b / a:.1f}x" if a and b else "-"
    if kind == "conn":
        # "moved" counts connections here, so the figure is processor seconds
        # per 1e9 connections: per connection in µs it is a thousandth of it.
        print(f"{f'{name}, processor µs per connection':44}{a / 1e3:>10.1f}{b / 1e3:>10.1f}{ratio:>8}")
    else:
        print(f"{f'{name}, processor s per GB':44}{a:>10.3f}{b:>10.3f}{ratio:>8}")
for name, kind in kinds:
    a, b = runs[kind, "direct"][1], runs[kind, "stack"][1]
    print(f"{f'{name}, machine idle (%)':44}{a:>10.1f}{b:>10.1f}")
quiet = max(run[2] for run in runs.values())
print(f"{'busiest second before a run (cores)':44}{quiet:>10.2f}")
if quiet > 0.25:
    print("  (other programs kept the machine busy just before a run: the processor rows count them too)")
for name, kind in kinds:
    threads = runs[kind, "stack"][3]
    packets, packet_threads = threads.get("qm-packets", (0.0, 0))
    workers, worker_threads = threads.get("qm-worker", (0.0, 0))
    print(f"  {name}: packet threads {packets:.2f} cores busy of {packet_threads}, "
          f"workers {workers:.1f} of {worker_threads}")
print()
per_flow = (rss_flows - rss_idle) / n if rss_flows else 0
print(f"{'resident memory, idle (MB)':44}{'':>10}{rss_idle / 1000:>10.1f}")
print(f"{f'resident memory, {int(n)} idle flows (MB)':44}{'':>10}{rss_flows / 1000:>10.1f}")
print(f"{'resident memory per idle flow (KB)':44}{'':>10}{per_flow:>10.1f}")
print(f"{'resident memory 10 s after they closed (MB)':44}{'':>10}{rss_after / 1000:>10.1f}"
      f"{(rss_after / rss_idle - 1) if rss_idle else 0:>+8.0%}")
print(f"{'processor, idle (% of a core)':44}{'':>10}{cpu_idle:>10.2f}")
print(f"{f'processor, {int(n)} idle flows (% of a core)':44}{'':>10}{cpu_flows:>10.2f}")
ratio = f"{down_flows / s[1]:.0%}" if s[1] else "-"
print(f"{f'1 stream download, {int(n)} idle flows (Gbit/s)':44}{s[1] / 1e9:>10.2f}{down_flows / 1e9:>10.2f}{ratio:>8}")
print("  (the last row compares the stack with and without the idle flows)")
PY

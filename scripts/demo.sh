#!/usr/bin/env bash
# Installs and builds QuillMarrow, then shows it at work without touching
# this machine's own network: it builds a throwaway computer with two uplinks
# (eth0 and wlan0) and a stand-in internet in network namespaces of its own,
# runs `quillmarrow --headless` inside, downloads through it for a while and
# prints what each status line says. Everything it built is removed at the
# end, also when it fails or is interrupted (Ctrl-C).
#
#   sudo scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "demo.sh installs packages and builds network namespaces: run it as root (sudo $0)" >&2
    exit 1
fi

# Only the program: the demo runs nothing else that is built.
scripts/setup.sh quillmarrow

SHOW_SECONDS=15     # how long the status lines are shown
TRAFFIC_SECONDS=13  # how long the downloads run, within that time

P=qmdemo-$$
C=$P-client
W=$P-world
work=$(mktemp -d /tmp/qmdemo.XXXXXX)
qm_pid=
show_pid=
traffic_pid=

# Stops what runs (QuillMarrow first, in order, so that it can take its
# adapter and routes down itself), then removes the namespaces, which ends
# anything still inside them, and the work folder.
cleanup() {
    trap - EXIT
    trap '' INT TERM  # a second Ctrl-C must not cut the clean-up short
    if [ -n "$qm_pid" ] && kill -0 "$qm_pid" 2>/dev/null; then
        kill -TERM "$qm_pid" 2>/dev/null || true
        for _ in $(seq 1 100); do kill -0 "$qm_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$qm_pid" 2>/dev/null || true
    fi
    for pid in $traffic_pid $show_pid; do kill "$pid" 2>/dev/null || true; done
    tests/rig/netns.sh down "$P" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== building the demo network ($C with eth0 and wlan0, $W as the internet)"
tests/rig/netns.sh up "$P"

# The test servers: 1.1.1.1 and 8.8.8.8 answer the health probes on 443;
# 203.0.113.10 and 2001:db8:f00::10 serve downloads on 5001.
ip netns exec "$W" sh -c "nohup python3 tests/rig/servers.py --ready '$work/ready' --reports '$work' \
    >'$work/servers.log' 2>&1 &"
for _ in $(seq 1 100); do [ -e "$work/ready" ] && break; sleep 0.1; done
if [ ! -e "$work/ready" ]; then
    echo "the test servers did not start:" >&2
    cat "$work/servers.log" >&2
    exit 1
fi

# Running as root, QuillMarrow hands its adapter's DNS servers to
# `resolvectl`; this stand-in, first on its PATH, only records the call, so
# the machine's own resolver never hears of the demo's adapter.
mkdir -p "$work/bin" "$work/config" "$work/run"
printf '#!/bin/sh\necho "$*" >> %s/resolvectl.calls\n' "$work" >"$work/bin/resolvectl"
chmod +x "$work/bin/resolvectl"

# Prints each status line in short, the first one also as it stands.
# Creates the file named by its first argument at the first line and the one
# named by its second argument once every link has answered its health probe.
cat >"$work/show.py" <<'PY'
import json, sys, time

def size(n, unit=""):
    for u in ("B", "KB", "MB", "GB"):
        if n < 1000:
            return f"{n:.1f} {u}{unit}" if u != "B" else f"{n:.0f} {u}{unit}"
        n /= 1000
    return f"{n:.1f} TB{unit}"

first, up = True, False
for line in sys.stdin:
    if first:
        print("first status line, as printed:\n" + line.rstrip("\n"), flush=True)
        open(sys.argv[1], "w").close()
        first = False
    try:
        s = json.loads(line)
        if not up and s["links"] and all(r["health"] == "up" for r in s["links"]):
            open(sys.argv[2], "w").close()
            up = True
        links = "  ".join(
            f"{r['id']} {r['health']} "
            + (f"{r['latencyMs']} ms" if r["latencyMs"] is not None else "- ms")
            + f" {r['share']}% {r['connections']} conn"
            for r in s["links"])
        print(f"{time.strftime('%H:%M:%S')}  {'on ' if s['on'] else 'off'}  "
              f"down {size(s['rxRate'], '/s'):>11}  up {size(s['txRate'], '/s'):>11}  "
              f"{s['connections']:>2} conn  today {size(s['todayBytes']):>9}  |  {links}", flush=True)
    except (ValueError, KeyError, TypeError):
        print("not a status line: " + line.rstrip("\n"), flush=True)
PY

# Keeps four downloads going (two over IPv4, two over IPv6), each at about
# 2 MB/s, and checks every byte against what the server sent.
cat >"$work/traffic.py" <<'PY'
import hashlib, random, socket, sys, threading, time

seconds = float(sys.argv[1])
hosts = ["203.0.113.10", "2001:db8:f00::10"] * 2
size, rate = 4_000_000, 2_000_000
done, moved, errors = [0], [0], []
lock = threading.Lock()

def expected(seed):
    rng, h, left = random.Random(seed), hashlib.sha256(), size
    while left > 0:
        n = min(left, 1 << 16)
        h.update(rng.randbytes(n))
        left -= n
    return h.hexdigest()

def worker(i):
    end, seed = time.monotonic() + seconds, i * 1000
    while time.monotonic() + size / rate < end:
        seed += 1
        try:
            family = socket.AF_INET6 if ":" in hosts[i] else socket.AF_INET
            with socket.socket(family, socket.SOCK_STREAM) as s:
                # A small window keeps the pace even rather than in bursts.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 17)
                s.settimeout(10)
                s.connect((hosts[i], 5001))
                s.sendall(f"{size} {seed}\n".encode())
                h, got, start = hashlib.sha256(), 0, time.monotonic()
                while True:
                    chunk = s.recv(1 << 16)
                    if not chunk:
                        break
                    h.update(chunk)
                    got += len(chunk)
                    ahead = got / rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
            with lock:
                moved[0] += got
                if got == size and h.hexdigest() == expected(seed):
                    done[0] += 1
                else:
                    errors.append(f"download {seed} from {hosts[i]}: {got} bytes, not as sent")
        except OSError as e:
            with lock:
                errors.append(f"download {seed} from {hosts[i]}: {e}")
            time.sleep(0.5)

threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(hosts))]
for t in threads: t.start()
for t in threads: t.join()
print(f"{done[0]} downloads complete and checked, {moved[0] / 1e6:.1f} MB received in all")
for e in errors:
    print("  " + e)
sys.exit(1 if errors else 0)
PY

echo "== starting: quillmarrow --headless inside $C"
mkfifo "$work/status"
python3 "$work/show.py" "$work/started" "$work/links-up" <"$work/status" &
show_pid=$!
# `ip netns exec` and `env` replace themselves, so $! is QuillMarrow itself.
# Its own lock folder keeps it apart from a QuillMarrow the user runs.
ip netns exec "$C" env PATH="$work/bin:$PATH" XDG_RUNTIME_DIR="$work/run" \
    build/quillmarrow --headless --config "$work/config" >"$work/status" &
qm_pid=$!

for _ in $(seq 1 150); do
    [ -e "$work/started" ] && break
    kill -0 "$qm_pid" 2>/dev/null || break
    sleep 0.1
done
if ! kill -0 "$qm_pid" 2>/dev/null; then
    code=0
    wait "$qm_pid" || code=$?
    qm_pid=
    echo "QuillMarrow ended at start with code $code (its messages are above)" >&2
    exit 1
fi
if [ ! -e "$work/started" ]; then
    echo "QuillMarrow printed no status line within 15 s" >&2
    exit 1
fi

# A link carries traffic once it has answered its first health probe.
for _ in $(seq 1 300); do [ -e "$work/links-up" ] && break; sleep 0.1; done
[ -e "$work/links-up" ] || echo "(the links have not answered their health probes within 30 s; downloading anyway)"

echo "== downloading through it for $TRAFFIC_SECONDS s, showing status for $SHOW_SECONDS s"
ip netns exec "$C" python3 "$work/traffic.py" "$TRAFFIC_SECONDS" >"$work/traffic.out" 2>&1 &
traffic_pid=$!
# In the background, so that a signal to this script is handled at once.
sleep "$SHOW_SECONDS" &
wait $!

echo "== stopping it with SIGTERM"
kill -TERM "$qm_pid" 2>/dev/null || true  # it may have ended by itself
code=
for _ in $(seq 1 150); do kill -0 "$qm_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$qm_pid" 2>/dev/null; then
    echo "QuillMarrow did not end within 15 s; the clean-up ends it" >&2
else
    code=0
    wait "$qm_pid" || code=$?
    qm_pid=
fi
traffic_ok=0
wait "$traffic_pid" || traffic_ok=$?
traffic_pid=
wait "$show_pid" 2>/dev/null || true
show_pid=

echo "== results"
cat "$work/traffic.out"
[ -n "$code" ] && echo "QuillMarrow ended with code $code"
left=$(ip netns exec "$C" sh -c 'ip link show QuillMarrow 2>/dev/null; ip route show 0.0.0.0/1; \
    ip route show 128.0.0.0/1; ip -6 route show ::/1; ip -6 route show 8000::/1')
if [ -n "$left" ]; then
    echo "it left its adapter or capture routes behind:" >&2
    echo "$left" >&2
else
    echo "its adapter and capture routes are gone"
fi
echo "removing the demo network"
[ "$code" = 0 ] && [ "$traffic_ok" = 0 ] && [ -z "$left" ]

// Feeds runs of arbitrary packets into the user-space stack's input path (the
// packet gate, the IP parser, the TCP/IP engine, the UDP and raw paths), on
// the calling thread. The streams the stack hands out are held by an
// application side that reads nothing (so receive windows fill up) until
// the input has it close, reset or shut them, or the input ends.
//
// Each input runs on a stack of its own, opened for it and closed after it,
// on a clock of the target's own that starts at the same time for every
// input and moves only when the input says so. An input meets the same stack
// whether it runs alone or after a million others, so an input that crashed
// a long run crashes again when run alone. The engine's initial sequence
// number is fixed in this build, so inputs can complete handshakes and reach
// the later states of a connection; so is the key of its connection table.
//
// Input: records, each a two-byte big-endian length (cut to what is left)
// and that many bytes: a packet. With the length's top bit set, the packet
// is padded with zero bytes up to the total length its IP header claims, so
// that a short input can carry segments of up to 64 KiB (and fill a receive
// window). A record of length 0 is one byte c instead:
// below 0x80, time passes, 2^(c % 18) ms, during which the stack's timers
// run as its packet task runs them (at the engine's next time-out, at least
// once a second; an input's time adds up to at most kMaxTimeMs); from 0x80
// on, the application side acts on every stream it holds: c % 3 is 0 for
// close, 1 for reset, 2 for shutting the sending side (TCP).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/gate.hpp"
#include "engine/stack/core.hpp"
#include "engine/stack/lwip_glue.hpp"
#include "net/router.hpp"

#include "check.hpp"

namespace {

using namespace qm;
using namespace qm::engine;

// About a minute before the engine's 32-bit milliseconds wrap, so that long
// inputs cross the wrap.
constexpr int64_t kStartMs = 0xffff0000LL;
// Past the longest time-outs an input can meet (TIME-WAIT, half-open
// connections, the UDP and listener idle times, retransmissions giving up).
constexpr int64_t kMaxTimeMs = 300'000;
// The packet task wakes at least this often (Core::run).
constexpr int64_t kLongestSleepMs = 1000;

int64_t g_now = kStartMs;
int64_t fuzz_now() { return g_now; }

// The packet with zero bytes after it up to the total length its IP header
// claims.
std::span<const uint8_t> padded(std::span<const uint8_t> packet) {
    static uint8_t buf[65535];
    if (packet.size() < 6) return packet;
    const bool v4 = (packet[0] >> 4) == 4;
    size_t claimed = v4 ? size_t{packet[2]} << 8 | packet[3] : 40 + (size_t{packet[4]} << 8 | packet[5]);
    claimed = std::min(claimed, sizeof buf);
    if (claimed <= packet.size()) return packet;
    std::copy(packet.begin(), packet.end(), buf);
    std::fill(buf + packet.size(), buf + claimed, 0);
    return {buf, claimed};
}

std::shared_ptr<net::Router> make_router() {
    auto links = std::make_shared<net::Links>(
        net::Links::Source{[] { return net::Discovered{}; }, [] { return std::optional<uint32_t>(); }});
    return std::make_shared<net::Router>(links, net::Policy{});
}

// A stack opened for one input and closed after it.
struct Harness {
    UniqueFd peer;
    std::shared_ptr<stack_detail::Core> core;
    std::vector<TcpStream> tcp;
    std::vector<UdpStream> udp;

    Harness() {
        static const auto router = make_router();
        int fds[2];
        FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
        peer = UniqueFd(fds[1]);
        core = std::make_shared<stack_detail::Core>(Gate(TunDevice::adopt(UniqueFd(fds[0])), router), StackConfig{},
                                                    std::make_shared<stack_detail::Inbox>(), fuzz_now);
        FUZZ_CHECK(core->open_engine().ok());
    }

    ~Harness() {
        act(0);
        step({});
        core->close_engine();
        drain();
        tcp.clear();
        udp.clear();
        core.reset();
        // Every stream was let go and the engine closed: nothing may keep the
        // stack alive.
        FUZZ_CHECK(stack_detail::Core::instances() == 0);
    }

    void step(std::span<const uint8_t> packet) {
        core->step(packet);
        drain();
    }

    void pass_time(int64_t ms) {
        const int64_t until = g_now + ms;
        while (g_now < until) {
            int64_t sleep = std::min<int64_t>(stack_detail::lw().sys_timeouts_sleeptime(), kLongestSleepMs);
            g_now = std::min(until, g_now + std::max<int64_t>(sleep, 1));
            step({});
        }
    }

    // What the application side does goes to the stack as commands, taken
    // at the next step.
    void act(uint8_t c) {
        switch (c % 3) {
            case 0:
                tcp.clear();
                udp.clear();
                break;
            case 1:
                for (auto& s : tcp) s.reset();
                tcp.clear();
                udp.clear();
                break;
            default:
                for (auto& s : tcp) (void)s.shutdown_write();
                break;
        }
    }

    void drain() {
        // Hold the streams the stack handed out, drop everything else, and
        // empty the fake device's other end.
        for (;;) {
            bool ready = false;
            auto r = core->inbox().next(ready);
            if (!ready) break;
            if (!r) continue;
            if (auto* s = std::get_if<TcpStream>(&*r)) tcp.push_back(std::move(*s));
            if (auto* s = std::get_if<UdpStream>(&*r)) udp.push_back(std::move(*s));
        }
        static uint8_t buf[70000];
        while (::recv(peer.get(), buf, sizeof buf, 0) > 0) {
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_now = kStartMs;
    Harness h;
    int64_t time_left = kMaxTimeMs;
    std::span<const uint8_t> in(data, size);
    while (in.size() >= 2) {
        size_t len = static_cast<size_t>(in[0]) << 8 | in[1];
        in = in.subspan(2);
        if (len == 0) {
            if (in.empty()) break;
            const uint8_t c = in[0];
            in = in.subspan(1);
            if (c >= 0x80) {
                h.act(c);
                h.step({});
                continue;
            }
            int64_t ms = std::min<int64_t>(int64_t{1} << (c % 18), time_left);
            time_left -= ms;
            h.pass_time(ms);
            continue;
        }
        const bool pad = len & 0x8000;
        len = std::min(len & 0x7fff, in.size());
        h.step(pad ? padded(in.first(len)) : in.first(len));
        in = in.subspan(len);
    }
    return 0;
}

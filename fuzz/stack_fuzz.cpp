// Feeds runs of arbitrary packets into the user-space stack's input path (the
// packet gate, the IP parser, the TCP/IP engine, the UDP and raw paths), on
// the calling thread, releasing every stream the stack hands out.
//
// Input: packets, each a two-byte big-endian length (cut to what is left) and
// its bytes. The engine's initial sequence number is fixed in this build, so
// inputs can complete handshakes and reach the later states of a connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <span>

#include "engine/gate.hpp"
#include "engine/stack/core.hpp"
#include "net/router.hpp"

namespace {

using namespace qm;
using namespace qm::engine;

struct Harness {
    int peer = -1;
    std::shared_ptr<stack_detail::Core> core;

    Harness() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        peer = fds[1];
        auto links = std::make_shared<net::Links>(net::Links::Source{[] { return net::Discovered{}; }, [] {
                                                                         return std::optional<uint32_t>();
                                                                     }});
        auto router = std::make_shared<net::Router>(links, net::Policy{});
        core = std::make_shared<stack_detail::Core>(Gate(TunDevice::adopt(UniqueFd(fds[0])), router), StackConfig{});
        if (!core->open_engine()) std::abort();
    }

    void drain() {
        // Release what the stack handed out (their closing goes through the
        // next step) and empty the fake device's other end.
        for (;;) {
            bool ready = false;
            auto r = core->inbox().next(ready);
            if (!ready) break;
        }
        uint8_t buf[70000];
        while (::recv(peer, buf, sizeof buf, 0) > 0) {
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* h = new Harness;
    std::span<const uint8_t> in(data, size);
    while (in.size() >= 2) {
        size_t len = static_cast<size_t>(in[0]) << 8 | in[1];
        in = in.subspan(2);
        len = std::min(len, in.size());
        h->core->step(in.first(len));
        in = in.subspan(len);
        h->drain();
    }
    h->core->step({});
    h->drain();
    return 0;
}

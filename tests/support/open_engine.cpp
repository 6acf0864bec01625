/*
 * Runs a stack Core synchronously on the caller's thread. The constructor adopts one end of a
 * SOCK_SEQPACKET pair as the device, with an empty link list and a default router, and opens the
 * engine. send steps one packet through the core, and receive and accept poll the device and the
 * core's inbox without waiting.
 */
#include "support/open_engine.hpp"

#include <sys/socket.h>

#include <stdexcept>

#include "net/router.hpp"

namespace qmtest {

using namespace qm;
using namespace qm::engine;

OpenEngine::OpenEngine(StackConfig config) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    peer = UniqueFd(fds[1]);
    auto links = std::make_shared<net::Links>(
        net::Links::Source{[] { return net::Discovered{}; }, [] { return std::optional<uint32_t>(); }});
    auto router = std::make_shared<net::Router>(links, net::Policy{});
    core = std::make_shared<stack_detail::Core>(Gate(TunDevice::adopt(UniqueFd(fds[0])), router), config);
    if (auto st = core->open_engine(); !st) throw std::runtime_error("opening the engine failed: " + st.error().text);
}

OpenEngine::~OpenEngine() { core->close_engine(); }

void OpenEngine::send(const packets::Bytes& packet) { core->step(packet); }

std::optional<packets::Bytes> OpenEngine::receive() {
    packets::Bytes b(70000);
    // MSG_DONTWAIT makes an empty socket give none at once.
    ssize_t n = ::recv(peer.get(), b.data(), b.size(), MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(VnetHdr))) return std::nullopt;
    return packets::Bytes(b.begin() + sizeof(VnetHdr), b.begin() + n);
}

std::optional<TcpStream> OpenEngine::accept() {
    for (;;) {
        bool ready = false;
        auto r = core->inbox().next(ready);
        // Inbox items that are not TCP streams are skipped and dropped.
        if (!ready || !r) return std::nullopt;
        if (auto* s = std::get_if<TcpStream>(&*r)) return std::move(*s);
    }
}

}  // namespace qmtest

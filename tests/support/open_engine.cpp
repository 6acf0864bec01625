#include "support/open_engine.hpp"

#include <sys/socket.h>

#include <stdexcept>

#include "engine/gate.hpp"
#include "net/router.hpp"

namespace qmtest {

using namespace qm;
using namespace qm::engine;

OpenEngine::OpenEngine() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    peer = UniqueFd(fds[1]);
    auto links = std::make_shared<net::Links>(
        net::Links::Source{[] { return net::Discovered{}; }, [] { return std::optional<uint32_t>(); }});
    auto router = std::make_shared<net::Router>(links, net::Policy{});
    core = std::make_shared<stack_detail::Core>(Gate(TunDevice::adopt(UniqueFd(fds[0])), router), StackConfig{});
    if (!core->open_engine()) throw std::runtime_error("open_engine");
}

OpenEngine::~OpenEngine() { core->close_engine(); }

}  // namespace qmtest

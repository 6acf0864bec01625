#include "net/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "rt/time.hpp"
#include "sys/linux/adapters.hpp"

namespace qm::net::dial {

namespace {

// Binds the socket to the link's device by the name discovery recorded, so
// that no look-up is needed; a link without one has its name looked up from
// its index. A device that has gone reads as the link's index being gone.
Status bind_to_device(int fd, const LinkInfo& link) {
    std::string looked_up;
    const std::string* name = &link.device;
    if (name->empty()) {
        auto found = sys::linux::adapters::interface_name(link.index);
        if (!found) return Error(ErrorKind::NotFound, format("no interface with index {}", link.index));
        looked_up = std::move(*found);
        name = &looked_up;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name->data(), static_cast<socklen_t>(name->size())) != 0) {
        if (errno == ENODEV) return Error(ErrorKind::NotFound, format("no interface with index {}", link.index));
        return Error::last_os();
    }
    return {};
}

}  // namespace

Result<UniqueFd> pinned_socket(const LinkInfo& link, bool ipv6, int type, int protocol) {
    if (ipv6 ? !link.ipv6 : !link.ipv4) {
        return Error(ErrorKind::AddrNotAvailable, format("{} has no IPv{} address", link.name, ipv6 ? 6 : 4));
    }
    UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
    if (!fd) return Error::last_os();
    if (auto bound = bind_to_device(fd.get(), link); !bound) return std::move(bound).error();

    // A stream socket gets its port when it connects, so that the kernel can
    // share a port among connections to different destinations.
    if (type == SOCK_STREAM) {
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    }

    int rc;
    if (ipv6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        auto b = link.ipv6->to_bytes();
        std::memcpy(&sa.sin6_addr, b.data(), 16);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        auto b = link.ipv4->to_bytes();
        std::memcpy(&sa.sin_addr, b.data(), 4);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) return Error::last_os();
    return fd;
}

bool is_local_shortage(const Error& e) {
    switch (e.os_code) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return true;
        default: return false;
    }
}

asio::awaitable<Result<asio::ip::tcp::socket>> tcp(LinkInfo link, SocketAddr dest, std::chrono::nanoseconds timeout) {
    auto fd = pinned_socket(link, dest.is_ipv6(), SOCK_STREAM, IPPROTO_TCP);
    if (!fd) co_return std::move(fd).error();
    int one = 1;
    if (::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) co_return Error::last_os();

    // The connect is started here rather than through the socket object,
    // which would first switch the (already non-blocking) socket to
    // non-blocking mode and poll it once more when the connect completes.
    const auto target = dest.tcp();
    bool pending = false;
    if (::connect(fd->get(), target.data(), static_cast<socklen_t>(target.size())) != 0) {
        if (errno != EINPROGRESS) co_return Error::last_os();
        pending = true;
    }

    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    asio::error_code ec;
    sock.assign(dest.is_ipv6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd->get(), ec);
    if (ec) co_return Error::from(ec);
    fd->release();
    if (!pending) co_return std::move(sock);

    // The connect has finished when the socket turns writable. The wait is
    // raced against the deadline as a group, so that whichever loses reports
    // its cancellation as an error code instead of throwing. A time-out too
    // large to add to the clock means no deadline.
    auto now = rt::SteadyClock::now();
    auto room = rt::SteadyClock::time_point::max() - now;
    bool timed_out = false;
    if (timeout >= room) {
        co_await sock.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        asio::steady_timer timer(ex, now + std::chrono::duration_cast<rt::SteadyClock::duration>(timeout));
        auto [order, wait_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                sock.async_wait(asio::socket_base::wait_write, asio::experimental::deferred),
                timer.async_wait(asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        timed_out = order[0] == 1 && !timer_ec;
        ec = wait_ec;
    }
    if (timed_out) {
        sock.close(ec);
        co_return Error(ErrorKind::TimedOut, format("connecting to {} through {} timed out", dest, link.name));
    }
    if (ec) {
        sock.close(ec);
        co_return Error::from(ec);
    }
    int failure = 0;
    socklen_t len = sizeof failure;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &len) != 0) failure = errno;
    if (failure != 0) {
        sock.close(ec);
        co_return Error::os(failure);
    }
    co_return std::move(sock);
}

}  // namespace qm::net::dial

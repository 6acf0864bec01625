#include "net/dial.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "rt/time.hpp"
#include "sys/linux/adapters.hpp"

namespace qm::net::dial {

Result<UniqueFd> pinned_socket(const LinkInfo& link, bool ipv6, int type, int protocol) {
    if (ipv6 ? !link.ipv6 : !link.ipv4) {
        return Error(ErrorKind::AddrNotAvailable, format("{} has no IPv{} address", link.name, ipv6 ? 6 : 4));
    }
    UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, protocol));
    if (!fd) return Error::last_os();

    auto name = sys::linux::adapters::interface_name(link.index);
    if (!name) return Error(ErrorKind::NotFound, format("no interface with index {}", link.index));
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name->data(), static_cast<socklen_t>(name->size())) != 0) {
        return Error::last_os();
    }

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

    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Error::last_os();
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

    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    asio::error_code ec;
    sock.assign(dest.is_ipv6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd->get(), ec);
    if (ec) co_return Error::from(ec);
    fd->release();

    // A time-out too large to add to the clock means no deadline.
    auto now = rt::SteadyClock::now();
    auto room = rt::SteadyClock::time_point::max() - now;
    auto connect = [](asio::ip::tcp::socket& s, asio::ip::tcp::endpoint ep) -> asio::awaitable<asio::error_code> {
        asio::error_code e;
        co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, e));
        co_return e;
    };
    std::optional<asio::error_code> result;
    if (timeout >= room) {
        result = co_await connect(sock, dest.tcp());
    } else {
        result = co_await rt::with_deadline(now + std::chrono::duration_cast<rt::SteadyClock::duration>(timeout),
                                            connect(sock, dest.tcp()));
    }
    if (!result) {
        sock.close(ec);
        co_return Error(ErrorKind::TimedOut, format("connecting to {} through {} timed out", dest, link.name));
    }
    if (*result) {
        sock.close(ec);
        co_return Error::from(*result);
    }
    co_return std::move(sock);
}

}  // namespace qm::net::dial

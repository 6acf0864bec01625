/*
 * Reads and writes the remote TCP socket through its native descriptor with non-blocking send and
 * recv, retrying after EINTR and stopping at EAGAIN. Only when a call stops there does send_all,
 * or a caller, wait through the asio socket's async_wait, and each wait first checks the
 * cancellation state. reset_behind_end asks the kernel's TCP_INFO for the connection state to tell
 * a reset from the peer's close.
 */
#include "engine/remote_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace qm::engine::remote {

namespace {

// A cancellation is reported as the OS error ECANCELED.
Error aborted() { return Error::os(ECANCELED); }

asio::awaitable<Status> wait(asio::ip::tcp::socket& s, asio::socket_base::wait_type what,
                             asio::cancellation_state cancel) {
    // A cancellation that came while this task was not waiting has no wait
    // to end; it is seen here instead of being waited past.
    if (cancelled(cancel)) co_return aborted();
    asio::error_code ec;
    co_await s.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::from(ec);
    co_return Status{};
}

}  // namespace

Result<size_t> send_now(asio::ip::tcp::socket& s, std::span<const uint8_t> data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        ssize_t n = ::send(s.native_handle(), data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return Error(ErrorKind::WriteZero, "failed to write whole buffer");
        if (errno == EINTR) continue;
        // A full socket ends the loop with the bytes taken so far, possibly 0, rather than an
        // error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Error::last_os();
    }
    return sent;
}

asio::awaitable<Status> send_all(asio::ip::tcp::socket& s, std::span<const uint8_t> data,
                                 asio::cancellation_state cancel) {
    for (;;) {
        auto sent = send_now(s, data);
        if (!sent) co_return std::move(sent).error();
        data = data.subspan(*sent);
        if (data.empty()) co_return Status{};
        // The wait comes only after send_now found the socket full, as edge-triggered watching
        // requires.
        if (auto room = co_await wait(s, asio::socket_base::wait_write, cancel); !room) co_return room;
    }
}

asio::awaitable<Status> wait_writable(asio::ip::tcp::socket& s, asio::cancellation_state cancel) {
    return wait(s, asio::socket_base::wait_write, cancel);
}

asio::awaitable<Status> wait_readable(asio::ip::tcp::socket& s, asio::cancellation_state cancel) {
    return wait(s, asio::socket_base::wait_read, cancel);
}

Result<Received> receive_now(asio::ip::tcp::socket& s, std::span<uint8_t> into) {
    for (;;) {
        ssize_t n = ::recv(s.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
        // A result of 0 with would_block false is the end of the stream, told apart from nothing
        // to read now.
        if (n >= 0) return Received{static_cast<size_t>(n), false};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Received{0, true};
        return Error::last_os();
    }
}

bool reset_behind_end(asio::ip::tcp::socket& s) {
    tcp_info info{};
    socklen_t len = sizeof info;
    // The state cannot go back from closed, so a look after the read sees
    // what the read saw. Should the look fail, the end stands.
    if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    // Only the closed state counts as a reset; any other state means the peer's close.
    return info.tcpi_state == TCP_CLOSE;
}

}  // namespace qm::engine::remote

#include "engine/tcp.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>

#include "common/log.hpp"
#include "engine/remote_socket.hpp"
#include "engine/sniff.hpp"
#include "rt/time.hpp"

namespace qm::engine::tcp {

namespace {

constexpr const char* kTarget = "quillmarrow_lib::engine::tcp";
constexpr auto kFirstBytesTime = std::chrono::milliseconds(400);
constexpr size_t kFirstRead = 4096;
constexpr size_t kFirstLimit = 16384;
constexpr size_t kBufferStart = 4096;
constexpr size_t kBufferMax = 65536;

bool sniffed_port(uint16_t port) { return port == 80 || port == 443 || port == 8080 || port == 8443; }

Error aborted() { return Error::os(ECANCELED); }

Status shut_remote(asio::ip::tcp::socket& remote) {
    asio::error_code ec;
    remote.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) return Error::from(ec);
    return {};
}

// From the application to the remote side, until the application's end of
// stream (passed on as a shutdown of the remote sending side) or a failure.
// The bytes go to the socket straight from the stack's buffers, without a
// copy of ours; those the socket cannot take yet stay there, and the stream
// waits for room.
//
// A cancellation that finds this branch waiting for the application ends it
// by an exception from the stream's wait (the group running the relay takes
// it); every wait of its own is checked first and ends with an error.
asio::awaitable<Status> upstream(TcpStream& app, asio::ip::tcp::socket& remote, const Counters& counters) {
    auto cancel = co_await asio::this_coro::cancellation_state;
    for (;;) {
        if (remote::cancelled(cancel)) co_return aborted();
        auto r = co_await app.forward_to(remote.native_handle(), kBufferMax);
        if (!r) co_return std::move(r).error();
        if (r->end) co_return shut_remote(remote);
        if (r->bytes == 0) {
            if (auto room = co_await remote::wait_writable(remote, cancel); !room) co_return room;
            continue;
        }
        counters.upstream(r->bytes);
    }
}

// From the remote side to the application, until the remote end of stream
// (passed on as a shutdown of the application's sending side) or a failure.
// An end that the other direction's failed send left behind a reset is that
// reset: passed on as an end, it would make a cut-short stream look complete
// to the application before the relay's failure resets it.
// A buffer of the stack's pool is taken only for a read that finds bytes and
// is handed to the stack with them, so an idle connection holds none. Reads
// are allowed to grow like the other direction's buffer.
asio::awaitable<Status> downstream(asio::ip::tcp::socket& remote, TcpStream& app, const Counters& counters) {
    auto cancel = co_await asio::this_coro::cancellation_state;
    size_t size = kBufferStart;
    for (;;) {
        auto chunk = TcpStream::buffer();
        auto space = TcpStream::bytes(chunk);
        space = space.first(std::min(size, space.size()));
        auto got = remote::receive_now(remote, space);
        if (!got) co_return std::move(got).error();
        if (got->would_block) {
            chunk.reset();
            if (auto ready = co_await remote::wait_readable(remote, cancel); !ready) co_return ready;
            continue;
        }
        const size_t n = got->bytes;
        if (n == 0) {
            // While the application's stream goes on, upstream has not shut
            // the remote sending side (it does so in the step that reads the
            // end), so the remote side is half open unless it was reset.
            if (!app.ended() && remote::reset_behind_end(remote)) co_return Error::os(ECONNRESET);
            co_return app.shutdown_write();
        }
        if (remote::cancelled(cancel)) co_return aborted();
        auto written = co_await app.write_buffer(std::move(chunk), n);
        if (!written) co_return written;
        counters.downstream(n);
        if (n == space.size() && size < kBufferMax) size *= 2;
    }
}

// How the relay's group ends: at the first failure, when both directions
// have ended, or at the close signal. A direction that ends well (its end of
// stream passed on) leaves the other one running, so a half-closed
// connection keeps carrying the other way. The group keeps this by value and
// calls it as each member ends.
struct Ending {
    int finished = 0;
    asio::cancellation_type_t operator()(const std::exception_ptr& thrown, const Status& st) {
        if (thrown || !st || ++finished == 2) return asio::cancellation_type::terminal;
        return asio::cancellation_type::none;
    }
    asio::cancellation_type_t operator()(const asio::error_code&) const { return asio::cancellation_type::terminal; }
};

Error thrown_error(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return Error(ErrorKind::Other, x.what());
    } catch (...) {
        return Error(ErrorKind::Other, "the relay failed");
    }
}

// The relay's result, from the member that ended first: a failure, or the
// close signal (the flow's link was lost), which is one too, so that both
// ends see a reset and neither takes a cut-short stream for a complete one.
Status outcome(const std::array<size_t, 3>& order, const std::exception_ptr& up_thrown, Status up,
               const std::exception_ptr& down_thrown, Status down, const asio::error_code& close_ec) {
    for (size_t member : order) {
        if (member == 2) {
            if (close_ec) continue;  // cut short: the directions had ended
            return Error(ErrorKind::ConnectionAborted, "the flow's link was lost");
        }
        const auto& thrown = member == 0 ? up_thrown : down_thrown;
        auto& st = member == 0 ? up : down;
        if (thrown) return thrown_error(thrown);
        if (!st) return std::move(st).error();
    }
    return {};
}

}  // namespace

asio::awaitable<std::optional<std::vector<uint8_t>>> read_first(TcpStream& app, Flow& flow) {
    auto deadline = rt::SteadyClock::now() + kFirstBytesTime;
    std::vector<uint8_t> collected;
    std::vector<uint8_t> chunk(kFirstRead);
    for (;;) {
        if (collected.size() >= kFirstLimit) co_return collected;
        auto r = co_await app.read_some(chunk, deadline);
        if (!r && r.error().kind == ErrorKind::WouldBlock) co_return collected;
        if (!r || *r == 0) co_return std::nullopt;
        collected.insert(collected.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*r));
        auto s = sniff::sniff(std::span<const uint8_t>(collected));
        if (std::holds_alternative<sniff::NeedMore>(s)) continue;
        if (auto* host = std::get_if<sniff::Host>(&s)) flow.host.set(host->name);
        co_return collected;
    }
}

asio::awaitable<Status> relay(TcpStream& app, asio::ip::tcp::socket& remote, const Counters& counters,
                              rt::Notify& close_signal) {
    // Both directions and the close wait run as one group on the flow's
    // thread. The group waits for every member, so the stream, the socket
    // and the counters outlive them; a member cut short by the others reports
    // that as an error code (or, waiting on the application, as a caught
    // exception), never by unwinding the task. The result is decided in the
    // group's completion, so no coroutine frame is kept for it.
    auto start = [&app, &remote, &counters, &close_signal](auto handler) {
        namespace x = asio::experimental;
        const auto ex = remote.get_executor();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto handler_ex = asio::get_associated_executor(handler, ex);
        auto done = [handler = std::move(handler)](std::array<size_t, 3> order, std::exception_ptr up_thrown,
                                                    Status up, std::exception_ptr down_thrown, Status down,
                                                    asio::error_code close_ec) mutable {
            std::move(handler)(outcome(order, up_thrown, std::move(up), down_thrown, std::move(down), close_ec));
        };
        x::make_parallel_group(asio::co_spawn(ex, upstream(app, remote, counters), x::deferred),
                               asio::co_spawn(ex, downstream(remote, app, counters), x::deferred),
                               close_signal.async_notified(ex, x::deferred))
            .async_wait(Ending{},
                        asio::bind_cancellation_slot(slot, asio::bind_executor(handler_ex, std::move(done))));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(std::move(start), asio::use_awaitable);
}

namespace {

using Connection = std::pair<net::Lease, asio::ip::tcp::socket>;

// Everything before the relay: whether a link can carry the flow, its first
// bytes, its site, the connection through the router and the first bytes
// sent on it. None when the flow ends before the relay. A coroutine of its
// own, so that what only these steps need is freed before the relay starts.
asio::awaitable<std::optional<Connection>> connect(TcpStream& app, net::Router& router, Flow& flow) {
    const SocketAddr dest = flow.destination;
    if (!router.choose(dest.is_ipv6())) co_return std::nullopt;

    std::vector<uint8_t> first;
    if (sniffed_port(dest.port)) {
        auto got = co_await read_first(app, flow);
        if (!got) co_return std::nullopt;
        first = std::move(*got);
    }

    std::string site;
    if (auto host = flow.host.get()) {
        site = std::string(sniff::site_key(*host));
    } else {
        site = to_text(dest.ip);
    }

    auto connected = co_await router.connect_tcp(dest, site);
    if (!connected) {
        QM_DEBUG(kTarget, "tcp {} ({}): {}", dest, site, connected.error().text);
        co_return std::nullopt;
    }
    auto& [lease, remote] = connected.value();
    flow.link_id.set(lease.link()->id());

    if (!first.empty()) {
        auto cancel = co_await asio::this_coro::cancellation_state;
        if (auto sent = co_await remote::send_all(remote, first, cancel); !sent) co_return std::nullopt;
        lease.link()->tx_bytes += first.size();
        flow.tx += first.size();
    }
    co_return std::move(connected).value();
}

}  // namespace

asio::awaitable<void> handle(TcpStream stream, std::shared_ptr<net::Router> router, FlowGuard guard) {
    // The stream is a local, as a local goes before every parameter: in which
    // order parameters go is the compiler's choice (GCC and Clang differ),
    // and the stream holds its packet engine, which must be gone when the
    // flow leaves the table.
    TcpStream app = std::move(stream);
    const std::shared_ptr<Flow>& flow = guard.flow();
    auto connection = co_await connect(app, *router, *flow);
    if (!connection) co_return;
    auto& [lease, remote] = *connection;

    const Counters counters{*lease.link(), *lease.meter(), *flow};
    Status result = co_await relay(app, remote, counters, flow->close_signal);
    // Aborted (the engine stops, or the flow made room for others): what is
    // held goes as it stands, without a record.
    if (remote::cancelled(co_await asio::this_coro::cancellation_state)) co_return;

    if (!result) {
        // A failed transfer ends both sides with a reset, so that neither
        // end takes a cut-short stream for a complete one.
        app.reset();
        asio::error_code ec;
        remote.set_option(asio::socket_base::linger(true, 0), ec);
        remote.close(ec);  // an explicit close keeps the linger setting
        QM_TRACE(kTarget, "tcp {}: {}", flow->destination, result.error().text);
    } else {
        app.close();
    }
}

}  // namespace qm::engine::tcp

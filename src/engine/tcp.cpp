#include "engine/tcp.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/log.hpp"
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

Error write_zero() { return Error(ErrorKind::WriteZero, "failed to write whole buffer"); }

// The two ends of a pump: the application's stream and the remote socket.
struct AppEnd {
    TcpStream& s;
    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) { return s.read_some(buf); }
    asio::awaitable<Status> write_all(std::span<const uint8_t> data) {
        while (!data.empty()) {
            auto r = co_await s.write_some(data);
            if (!r) co_return r.error();
            if (*r == 0) co_return write_zero();
            data = data.subspan(*r);
        }
        co_return Status{};
    }
    Status shutdown() { return s.shutdown_write(); }
};

struct RemoteEnd {
    asio::ip::tcp::socket& s;
    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) {
        asio::error_code ec;
        size_t n = co_await s.async_read_some(asio::buffer(buf.data(), buf.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) co_return size_t{0};
        if (ec) co_return Error::from(ec);
        co_return n;
    }
    asio::awaitable<Status> write_all(std::span<const uint8_t> data) {
        asio::error_code ec;
        co_await asio::async_write(s, asio::buffer(data.data(), data.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Error::from(ec);
        co_return Status{};
    }
    Status shutdown() {
        asio::error_code ec;
        s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) return Error::from(ec);
        return {};
    }
};

// Copies one direction until the reader's end of stream (then shuts the
// writer's sending direction) or a failure. The buffer grows while reads
// fill it.
template <class Reader, class Writer>
asio::awaitable<Status> pump(Reader reader, Writer writer, const Counter& count) {
    std::vector<uint8_t> buf(kBufferStart);
    for (;;) {
        auto r = co_await reader.read(buf);
        if (!r) co_return r.error();
        size_t n = *r;
        if (n == 0) co_return writer.shutdown();
        auto written = co_await writer.write_all({buf.data(), n});
        if (!written) co_return written;
        count(n);
        if (n == buf.size() && buf.size() < kBufferMax) buf.resize(buf.size() * 2);
    }
}

// The same toward the application, reading into the stack's own buffers,
// which are handed over whole instead of being copied.
asio::awaitable<Status> pump(RemoteEnd reader, AppEnd writer, const Counter& count) {
    size_t size = kBufferStart;
    for (;;) {
        auto buf = TcpStream::buffer();
        auto space = TcpStream::bytes(buf).first(std::min(size, TcpStream::bytes(buf).size()));
        auto r = co_await reader.read(space);
        if (!r) co_return r.error();
        size_t n = *r;
        if (n == 0) co_return writer.shutdown();
        auto written = co_await writer.s.write_buffer(std::move(buf), n);
        if (!written) co_return written;
        count(n);
        if (n == space.size() && size < kBufferMax) size *= 2;
    }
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

asio::awaitable<Status> relay(TcpStream& app, asio::ip::tcp::socket& remote, Counter up, Counter down,
                              rt::Notify& close_signal) {
    using namespace asio::experimental::awaitable_operators;
    // Each direction ends at its reader's end of stream, after passing the
    // end on to its writer; the relay ends when both have, so a half-closed
    // connection keeps carrying the other direction. A failure in either
    // direction ends both at once. All branches run on the task's thread.
    std::optional<Error> failure;
    int finished = 0;
    rt::Notify settled;
    auto direction = [&](auto reader, auto writer, const Counter& count) -> asio::awaitable<void> {
        auto st = co_await pump(reader, writer, count);
        if (!st) {
            if (!failure) failure = std::move(st).error();
            settled.notify_one();
        } else if (++finished == 2) {
            settled.notify_one();
        }
        // A direction that is done waits here; the race ends on `settled`.
        for (;;) co_await rt::sleep(std::chrono::hours(24));
    };
    auto r = co_await (direction(AppEnd{app}, RemoteEnd{remote}, up) ||
                       direction(RemoteEnd{remote}, AppEnd{app}, down) || settled.notified() ||
                       close_signal.notified());
    if (r.index() == 3) {
        // Told to end (the flow's link was lost): a failure, so both ends see
        // a reset and neither takes a cut-short stream for a complete one.
        co_return Error(ErrorKind::ConnectionAborted, "the flow's link was lost");
    }
    if (failure) co_return std::move(*failure);
    co_return Status{};
}

asio::awaitable<void> handle(TcpStream app, std::shared_ptr<net::Router> router, std::shared_ptr<Flow> flow) {
    const SocketAddr dest = flow->destination;
    const bool ipv6 = dest.is_ipv6();
    if (!router->choose(ipv6)) co_return;

    std::vector<uint8_t> first;
    if (sniffed_port(dest.port)) {
        auto got = co_await read_first(app, *flow);
        if (!got) co_return;
        first = std::move(*got);
    }

    std::string site;
    if (auto host = flow->host.get()) {
        site = std::string(sniff::site_key(*host));
    } else {
        site = to_text(dest.ip);
    }

    auto connected = co_await router->connect_tcp(dest, site);
    if (!connected) {
        QM_DEBUG(kTarget, "tcp {} ({}): {}", dest, site, connected.error().text);
        co_return;
    }
    auto& [lease, remote] = connected.value();
    flow->link_id.set(lease.link()->id());
    auto link = lease.link();
    auto meter = lease.meter();

    if (!first.empty()) {
        asio::error_code ec;
        size_t n = co_await asio::async_write(remote, asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n != first.size()) co_return;
        link->tx_bytes += first.size();
        flow->tx += first.size();
    }

    Status result = co_await relay(
        app, remote,
        [&](size_t n) {
            link->tx_bytes += n;
            flow->tx += n;
        },
        [&](size_t n) {
            link->rx_bytes += n;
            meter->bytes += n;
            flow->rx += n;
        },
        flow->close_signal);

    if (!result) {
        // A failed transfer ends both sides with a reset, so that neither
        // end takes a cut-short stream for a complete one.
        app.reset();
        asio::error_code ec;
        remote.set_option(asio::socket_base::linger(true, 0), ec);
        remote.close(ec);  // an explicit close keeps the linger setting
        QM_TRACE(kTarget, "tcp {}: {}", dest, result.error().text);
    } else {
        app.close();
    }
}

}  // namespace qm::engine::tcp

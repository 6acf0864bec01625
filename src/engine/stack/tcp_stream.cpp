/*
 * The application's side of one TCP connection. Each call runs on the application's task and
 * reaches the packet task only by posting Commands through the connection's core, and both sides
 * share the TcpConn's fields under its mutex. Reads take bytes from the chains queued in rx:
 * read_some copies them, and forward_to sends them straight from the chains. Each read records its
 * count in rx_unacked, and the next read, or the release, posts that count so the receive window
 * reopens. Writes wait in room until pending is below the send limit plus the send buffer, then
 * post a Write; the packet task wakes both waits through rx_wake and tx_wake.
 */
#include "engine/stack/tcp_stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "engine/stack/chunks.hpp"
#include "rt/time.hpp"
#include "engine/stack/core.hpp"

extern "C" {
#include "lwip/pbuf.h"
}

namespace qm::engine {

using stack_detail::Command;
using stack_detail::TcpConn;

namespace {

asio::awaitable<void> wait(rt::Event& ev) { co_await ev.wait(); }

}  // namespace

TcpStream::TcpStream(std::shared_ptr<TcpConn> conn) : conn_(std::move(conn)) {}

// The stream being replaced is released first, posting its Close, before this one takes the
// other's connection.
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
    if (this != &o) {
        release();
        conn_ = std::move(o.conn_);
        ended_ = o.ended_;
    }
    return *this;
}

TcpStream::~TcpStream() { release(); }

const SocketAddr& TcpStream::source() const { return conn_->source; }
const SocketAddr& TcpStream::destination() const { return conn_->destination; }

// Moving conn_ out leaves the stream empty, so a second release (for instance from the destructor
// after close) returns early and posts nothing. The Close carries the unacknowledged read so the
// packet task reopens the window by it before closing.
void TcpStream::release() {
    if (!conn_) return;
    auto conn = std::move(conn_);
    size_t reopen;
    {
        std::lock_guard lock(conn->mutex);
        reopen = std::exchange(conn->rx_unacked, 0);
    }
    Command c{Command::Kind::Close, conn, nullptr, {}, reopen};
    conn->core->post(std::move(c));
}

// The count is 0: the block is aborted, so there is no window left to reopen.
void TcpStream::reset() {
    if (!conn_) return;
    auto conn = std::move(conn_);
    conn->core->post(Command{Command::Kind::Reset, conn, nullptr, {}, 0});
}

// Stamping last_activity here keeps the idle sweep from ending a connection whose stream keeps
// reading.
void TcpStream::begin_read() {
    auto& c = *conn_;
    c.last_activity = c.core->now_ms();
    size_t reopen;
    {
        std::lock_guard lock(c.mutex);
        reopen = std::exchange(c.rx_unacked, 0);
    }
    if (reopen) c.core->post(Command{Command::Kind::Recved, conn_, nullptr, {}, reopen});
}

asio::awaitable<Result<size_t>> TcpStream::read_some(std::span<uint8_t> buf) {
    co_return co_await read_some(buf, std::chrono::steady_clock::time_point::max());
}

// Bytes are checked before the error and the end, so bytes queued ahead of either are still
// returned first. Example: a 3000-byte chain at rx_offset 1000 with a 1500-byte buffer gives take
// 1500 and offset 2500, and the chain stays queued.
asio::awaitable<Result<size_t>> TcpStream::read_some(std::span<uint8_t> buf,
                                                     std::chrono::steady_clock::time_point deadline) {
    auto& c = *conn_;
    begin_read();

    for (;;) {
        {
            std::lock_guard lock(c.mutex);
            if (!c.rx.empty() && !buf.empty()) {
                size_t n = 0;
                while (n < buf.size() && !c.rx.empty()) {
                    pbuf* head = c.rx.front();
                    size_t left = head->tot_len - c.rx_offset;
                    size_t take = std::min(left, buf.size() - n);
                    pbuf_copy_partial(head, buf.data() + n, static_cast<u16_t>(take), static_cast<u16_t>(c.rx_offset));
                    n += take;
                    c.rx_offset += take;
                    if (c.rx_offset == head->tot_len) {
                        c.rx.pop_front();
                        c.rx_offset = 0;
                        pbuf_free(head);
                    }
                }
                // Assigned, not added: begin_read zeroed the count when this read began.
                c.rx_unacked = n;
                co_return n;
            }
            if (c.error) co_return *c.error;
            if (c.rx_eof) {
                ended_ = true;
                co_return size_t{0};
            }
            // This 0 is not the end of the stream: ended_ stays false.
            if (buf.empty()) co_return size_t{0};
        }
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            // detach also notifies rx_wake, so a wake-up may bring an error or nothing, and the
            // loop checks everything again.
            co_await wait(c.rx_wake);
        } else {
            // Only the wait is raced against the deadline; the bytes are
            // taken above, after it, so none can be lost to the race.
            bool woken = co_await rt::with_deadline(deadline, wait(c.rx_wake));
            if (!woken) co_return Error(ErrorKind::WouldBlock, "no bytes came in time");
        }
    }
}

namespace {

// One attempt of forward_to, outside the coroutine so that its pieces are on
// the thread's stack, not in the frame an idle flow keeps: none when the
// application has sent nothing new and its stream goes on.
Result<std::optional<TcpStream::Forwarded>> forward_now(TcpConn& c, int fd, size_t max) {
    // This bounds the iovec array on the stack; a chain with more pieces is sent over several
    // calls.
    constexpr size_t kMaxPieces = 64;
    // The pieces are gathered under the lock; the packet task only adds
    // chains behind them, and only this stream takes chains away, so they
    // stay while the socket reads them.
    iovec pieces[kMaxPieces];
    size_t count = 0;
    {
        std::lock_guard lock(c.mutex);
        if (c.rx.empty()) {
            if (c.error) return *c.error;
            if (c.rx_eof) return std::optional(TcpStream::Forwarded{0, true});
            return std::optional<TcpStream::Forwarded>();
        }
        // rx_offset counts from the start of the head chain, so it is skipped pbuf by pbuf using
        // each one's len.
        size_t skip = c.rx_offset;
        size_t total = 0;
        for (size_t i = 0; i < c.rx.size() && count < kMaxPieces && total < max; ++i) {
            for (pbuf* q = c.rx[i]; q && count < kMaxPieces && total < max; q = q->next) {
                if (skip >= q->len) {
                    skip -= q->len;
                    continue;
                }
                size_t take = std::min<size_t>(q->len - skip, max - total);
                pieces[count++] = {static_cast<uint8_t*>(q->payload) + skip, take};
                total += take;
                skip = 0;
            }
        }
    }
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = count;
    ssize_t n;
    do {
        n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // When the socket is full, nothing is consumed: the caller gets 0 bytes without the end,
        // and the bytes stay queued.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional(TcpStream::Forwarded{});
        return Error::last_os();
    }
    std::lock_guard lock(c.mutex);
    // sendmsg takes no more than the gathered pieces hold, so n never runs past the queued chains.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
        pbuf* head = c.rx.front();
        size_t take = std::min<size_t>(head->tot_len - c.rx_offset, left);
        c.rx_offset += take;
        left -= take;
        if (c.rx_offset == head->tot_len) {
            c.rx.pop_front();
            c.rx_offset = 0;
            pbuf_free(head);
        }
    }
    c.rx_unacked = static_cast<size_t>(n);
    return std::optional(TcpStream::Forwarded{static_cast<size_t>(n), false});
}

}  // namespace

// An empty optional means nothing is queued yet and the stream goes on, so the loop waits for the
// packet task.
asio::awaitable<Result<TcpStream::Forwarded>> TcpStream::forward_to(int fd, size_t max) {
    auto& c = *conn_;
    begin_read();
    for (;;) {
        auto r = forward_now(c, fd, max);
        if (!r) co_return std::move(r).error();
        if (*r) {
            if ((*r)->end) ended_ = true;
            co_return **r;
        }
        co_await wait(c.rx_wake);
    }
}

TcpStream::Buffer TcpStream::buffer() { return Buffer(stack_detail::Chunks::take()); }

// The span covers the whole chunk; write_buffer's n says how much of it is sent.
std::span<uint8_t> TcpStream::bytes(const Buffer& b) { return {b->data, stack_detail::kChunkSize}; }

// Waits until the stream may take more bytes toward the application.
asio::awaitable<Status> TcpStream::room() {
    auto& c = *conn_;
    c.last_activity = c.core->now_ms();
    // Example: with a send limit of 100000 and a buffer of 50000, a writer waits once pending
    // reaches 150000.
    const size_t limit = c.core->config().tcp_send_limit + c.core->config().tcp_send_buffer;
    for (;;) {
        {
            std::lock_guard lock(c.mutex);
            if (c.error) co_return *c.error;
            if (c.write_shut) co_return Error(ErrorKind::BrokenPipe, "the sending direction is shut");
            // Pending is checked before a write adds to it, so it can exceed the limit by up to
            // one chunk.
            if (c.pending < limit) co_return Status{};
        }
        co_await wait(c.tx_wake);
    }
}

asio::awaitable<Result<size_t>> TcpStream::write_some(std::span<const uint8_t> data) {
    if (data.empty()) co_return size_t{0};
    auto ready = co_await room();
    if (!ready) co_return ready.error();
    auto b = buffer();
    // At most one chunk is taken per call; the caller passes the rest again.
    size_t n = std::min(data.size(), stack_detail::kChunkSize);
    std::memcpy(b->data, data.data(), n);
    auto st = co_await write_buffer(std::move(b), n);
    if (!st) co_return st.error();
    co_return n;
}

asio::awaitable<Status> TcpStream::write_buffer(Buffer b, size_t n) {
    auto ready = co_await room();
    if (!ready) co_return ready;
    auto& c = *conn_;
    {
        std::lock_guard lock(c.mutex);
        // Pending is raised before posting so the next room check counts these bytes; on_sent
        // lowers it as acknowledgements come.
        c.pending += n;
    }
    c.core->post(Command{Command::Kind::Write, conn_, nullptr, stack_detail::Bytes{std::move(b), n}, 0});
    co_return Status{};
}

Status TcpStream::shutdown_write() {
    auto& c = *conn_;
    {
        std::lock_guard lock(c.mutex);
        if (c.error) return *c.error;
        // Only the first shutdown posts a command; later ones succeed without effect, and room
        // refuses further writes with BrokenPipe.
        if (c.write_shut) return {};
        c.write_shut = true;
    }
    c.core->post(Command{Command::Kind::ShutdownWrite, conn_, nullptr, {}, 0});
    return {};
}

}  // namespace qm::engine

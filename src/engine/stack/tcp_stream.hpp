// One TCP connection of an application, terminated in the user-space stack:
// a byte stream to and from the application. Reading and writing may go on
// at the same time from two branches of one task.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "common/addr.hpp"
#include "common/error.hpp"

namespace qm::engine {

namespace stack_detail {
struct TcpConn;
struct Chunk;
struct ChunkDeleter {
    void operator()(Chunk* c) const;
};
}  // namespace stack_detail

class TcpStream {
public:
    // A 64 KiB buffer from the stack's pool, for bytes to hand over without
    // a copy (write_buffer).
    using Buffer = std::unique_ptr<stack_detail::Chunk, stack_detail::ChunkDeleter>;
    static Buffer buffer();
    static std::span<uint8_t> bytes(const Buffer& b);

    explicit TcpStream(std::shared_ptr<stack_detail::TcpConn> conn);
    TcpStream(TcpStream&&) noexcept = default;
    TcpStream& operator=(TcpStream&&) noexcept;
    ~TcpStream();

    const SocketAddr& source() const;       // the application's end
    const SocketAddr& destination() const;  // the address the application connected to

    // Bytes the application sent: up to buf.size(), 0 at its end of stream.
    // The receive window toward the application reopens by the bytes of a
    // read when the next read begins (the caller has used them by then) or
    // when the stream is released.
    asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf);
    // The same, giving up with kind WouldBlock when no byte came by the
    // deadline. Giving up never loses bytes: they stay for the next read.
    asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf, std::chrono::steady_clock::time_point deadline);

    // What forward_to did: bytes the socket took (0 when it is full: wait
    // until it may be written and call again; the bytes stay), or the end of
    // the application's stream.
    struct Forwarded {
        size_t bytes = 0;
        bool end = false;
    };
    // Sends bytes the application sent to the non-blocking socket `fd`,
    // straight from the stack's buffers and up to `max`, waiting for bytes
    // first. The receive window reopens as with read_some.
    asio::awaitable<Result<Forwarded>> forward_to(int fd, size_t max);

    // Whether a read (read_some or forward_to) has returned the end of the
    // application's stream.
    bool ended() const { return ended_; }

    // Queues bytes for the application; waits while the bytes sent and not
    // yet acknowledged reach the stack's limit. Returns how many were taken.
    asio::awaitable<Result<size_t>> write_some(std::span<const uint8_t> data);

    // Hands the first n bytes of the buffer to the application, like
    // write_some but whole and without copying them.
    asio::awaitable<Status> write_buffer(Buffer b, size_t n);

    // Closes the sending direction once the queued bytes have gone out.
    Status shutdown_write();

    // Releases the stream now: the connection closes after the queued bytes
    // (or is reset when the application's bytes were left unread).
    void close() { release(); }

    // Ends the connection with a reset instead of a close.
    void reset();

private:
    asio::awaitable<Status> room();
    // The start of a read: the stream is active, and the receive window
    // reopens by the bytes of the read before.
    void begin_read();
    void release();
    std::shared_ptr<stack_detail::TcpConn> conn_;
    bool ended_ = false;
};

}  // namespace qm::engine

// Reads and writes on a flow's remote TCP socket, made with non-blocking
// system calls on the socket itself; the run time is asked to wait only when
// the socket is not ready. A read thus needs no buffer while it waits, only
// once bytes are there, and no step of a normal transfer reports anything by
// throwing.
//
// The run time watches sockets edge-triggered: a wait is for the next change,
// so a socket must be read (or written) until it would block before waiting
// on it. Every function here keeps to that.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace qm::engine::remote {

// Bytes the socket took now: 0 when it is full.
Result<size_t> send_now(asio::ip::tcp::socket& s, std::span<const uint8_t> data);

// Sends all of the data, waiting while the socket is full. A cancellation
// (seen in `cancel`) ends it with an error instead of another wait.
asio::awaitable<Status> send_all(asio::ip::tcp::socket& s, std::span<const uint8_t> data,
                                 asio::cancellation_state cancel);

// Waits until the socket may take bytes again; only for a socket that has
// just refused some. A cancellation ends it with an error, as for send_all.
asio::awaitable<Status> wait_writable(asio::ip::tcp::socket& s, asio::cancellation_state cancel);

// Waits until the socket may have bytes (or its end, or an error) to read;
// only for a socket that has just been read until it would block. A
// cancellation ends it with an error, as for send_all.
asio::awaitable<Status> wait_readable(asio::ip::tcp::socket& s, asio::cancellation_state cancel);

// The outcome of one read: bytes, the end of the stream, or nothing now.
struct Received {
    size_t bytes = 0;
    bool would_block = false;
};
Result<Received> receive_now(asio::ip::tcp::socket& s, std::span<uint8_t> into);

// Whether a read that has just found the end of the stream, on a socket whose
// own sending side is still open, met a reset rather than the peer's close.
// A reset's error goes to the first call that meets it; when that was a send,
// a read after it finds only the end. The peer's close leaves the connection
// half open; a reset leaves it closed.
bool reset_behind_end(asio::ip::tcp::socket& s);

inline bool cancelled(const asio::cancellation_state& cancel) {
    return cancel.cancelled() != asio::cancellation_type::none;
}

}  // namespace qm::engine::remote

// Plain blocking sockets for tests that play the application: connect, send,
// receive with time-outs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/addr.hpp"
#include "common/fd.hpp"

namespace qmtest {

// A connected TCP socket, or an empty one with errno_out set; with a
// receive buffer of that size when one is given.
qm::UniqueFd tcp_connect(const qm::SocketAddr& to, int timeout_ms = 5000, int* errno_out = nullptr,
                         int receive_buffer = 0);
bool send_all(int fd, const void* data, size_t n);
bool send_all(int fd, const std::string& s);
// Reads until the end of stream; none on an error (errno_out set) or time-out.
std::optional<std::string> recv_all(int fd, int timeout_ms = 20000, int* errno_out = nullptr);
std::optional<std::string> recv_line(int fd, int timeout_ms = 5000);
void shut_write(int fd);
void reset_close(qm::UniqueFd fd);
// The stream the test servers' source service sends for (count, seed), and
// the SHA-256 (hex) of some bytes, both from python3 so that they agree with
// the servers by construction.
std::string python_random_bytes(size_t count, int seed);
std::string python_sha256(const std::string& data);

// A UDP socket connected to the address.
qm::UniqueFd udp_connect(const qm::SocketAddr& to);
std::optional<std::string> udp_recv(int fd, int timeout_ms);

// Raises this process's limit of open files.
void raise_fd_limit(size_t n);

}  // namespace qmtest

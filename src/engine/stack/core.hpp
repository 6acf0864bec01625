// Inside the user-space stack: the packet task that owns the TCP/IP engine,
// and the state each stream shares with it. Only the packet task touches the
// engine; streams reach it through commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "engine/gate.hpp"
#include "engine/packet.hpp"
#include "engine/stack/stack.hpp"
#include "rt/event.hpp"

struct pbuf;
struct tcp_pcb;

namespace qm::engine::stack_detail {

using Clock = std::chrono::steady_clock;

int64_t now_ms();

// Bytes on their way to an application: the first `size` bytes of a chunk.
struct Bytes {
    TcpStream::Buffer chunk;
    size_t size = 0;
};

// What a TCP stream shares with the packet task.
struct TcpConn {
    TcpConn(std::shared_ptr<Core> core, SocketAddr source, SocketAddr destination);
    ~TcpConn();

    const std::shared_ptr<Core> core;
    const SocketAddr source;
    const SocketAddr destination;

    std::mutex mutex;
    // From the application: segment chains as the engine delivered them.
    std::deque<pbuf*> rx;
    size_t rx_offset = 0;       // bytes of the chain rx.front() already read
    size_t rx_unacked = 0;      // bytes read whose window has not been reopened
    bool rx_eof = false;
    // Toward the application: bytes taken by write_some and not yet acknowledged.
    size_t pending = 0;
    bool write_shut = false;
    std::optional<Error> error;  // reset, time-out or the stack gone
    rt::Event rx_wake;
    rt::Event tx_wake;
    std::atomic<int64_t> last_activity;

    // Packet task only.
    tcp_pcb* pcb = nullptr;
    std::deque<Bytes> staged;  // taken, not yet in the engine
    size_t staged_offset = 0;
    bool shut_requested = false;
    bool shut_sent = false;
    std::string gso_key;
};

// What a UDP stream shares with the packet task.
struct UdpConn {
    UdpConn(std::shared_ptr<Core> core, SocketAddr source, SocketAddr destination);

    const std::shared_ptr<Core> core;
    const SocketAddr source;
    const SocketAddr destination;

    std::mutex mutex;
    std::deque<std::vector<uint8_t>> queue;
    bool eof = false;
    rt::Event wake;
    std::atomic<int64_t> last_activity;
};

struct Command {
    enum class Kind { Write, Recved, ShutdownWrite, Close, Reset, UdpClose };
    Kind kind;
    std::shared_ptr<TcpConn> tcp;
    std::shared_ptr<UdpConn> udp;
    Bytes bytes;                 // Write
    size_t count = 0;            // Recved, Close: bytes whose window reopens
};

class Core : public std::enable_shared_from_this<Core> {
public:
    Core(Gate gate, StackConfig config);
    ~Core();

    Status start();
    void stop();  // ends the packet task and closes the device; idempotent

    // For driving the engine without its packet task, on the calling thread
    // (the fuzz target): open it, feed packets one at a time (pending
    // commands are taken first), close it.
    Status open_engine();
    void step(std::span<const uint8_t> packet);
    void close_engine();

    void post(Command cmd);
    Result<Accepted> next_accepted(bool& ready);  // ready false: nothing yet
    rt::Event& accept_wake() { return accept_wake_; }

    // Writes a packet to the device from any thread; fails once it is closed.
    Status write_packet(std::span<const uint8_t> packet);
    const StackConfig& config() const { return config_; }

    // Called by the engine's hooks on the packet task.
    void emit(pbuf* p);
    void on_accept(tcp_pcb* pcb);
    void on_recv(TcpConn* conn, pbuf* p);
    void on_sent(TcpConn* conn, uint16_t len);
    void on_error(TcpConn* conn, int err);

private:
    void run();
    void take_commands();
    void handle(Command& cmd);
    void dispatch(pbuf*& buf, size_t len, const VnetHdr& hdr);
    void input_tcp(pbuf*& buf, size_t len, const packet::Parsed& parsed);
    void input_tcp_segment(uint8_t* data, size_t len, const packet::Parsed& parsed, pbuf** donor);
    void input_udp(const uint8_t* data, size_t len, const SocketAddr& src, const SocketAddr& dst,
                   size_t payload_offset, size_t payload_length);
    void push_accepted(Accepted a);
    void flush(TcpConn& conn);
    void detach(TcpConn& conn, std::optional<Error> error);
    void sweep();
    void fail(Error e);
    void shutdown_engine();

    Gate gate_;
    const StackConfig config_;

    std::shared_mutex device_mutex_;  // shared: writers; unique: closing
    bool device_open_ = true;

    std::thread thread_;
    std::atomic<bool> stopping_{false};
    UniqueFd epoll_, event_;

    std::mutex command_mutex_;
    std::vector<Command> commands_;
    bool command_signalled_ = false;

    std::mutex accept_mutex_;
    std::deque<Accepted> accepted_;
    std::optional<Error> failure_;
    rt::Event accept_wake_;

    // Packet task only.
    struct Engine;
    std::unique_ptr<Engine> engine_;
    std::unordered_map<TcpConn*, std::shared_ptr<TcpConn>> tcp_;
    std::unordered_map<std::string, std::shared_ptr<UdpConn>> udp_;
    // The segment size each application asked for, by flow as the engine
    // sends it (its source is the application's destination).
    std::unordered_map<std::string, uint16_t> gso_mss_;
    int64_t last_sweep_ = 0;
};

}  // namespace qm::engine::stack_detail

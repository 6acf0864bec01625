// Inside the user-space stack: the packet task that owns the TCP/IP engine,
// and the state each stream shares with it. Only the packet task touches the
// engine; streams reach it through commands. Its parts live in files of
// their own: the engine's hooks (lwip_glue.cpp), the packet task and the way
// out to the device (packet_task.cpp), TCP connections (tcp_conns.cpp) and
// UDP streams (udp_conns.cpp); the lifecycle and the queues between the
// streams and the task are in core.cpp.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fifo.hpp"
#include "engine/gate.hpp"
#include "engine/packet.hpp"
#include "engine/stack/flow_key.hpp"
#include "engine/stack/half_open.hpp"
#include "engine/stack/listeners.hpp"
#include "engine/stack/offload.hpp"
#include "engine/stack/reassembly.hpp"
#include "engine/stack/stack.hpp"
#include "rt/event.hpp"

struct pbuf;
struct tcp_pcb;
struct qm_lwip_engine;

namespace qm::engine::stack_detail {

using Clock = std::chrono::steady_clock;

struct EngineState;

// The milliseconds every time in the stack is read in: the engine's timers,
// the idle sweep, the listeners' and fragments' ages, the streams' activity.
// A core reads the steady clock unless it is given a clock of its own (the
// fuzz target's, which moves only when its input says so).
using NowMs = int64_t (*)();

inline int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The datagrams queued toward one stream: the reader is far behind beyond this.
inline constexpr size_t kUdpQueueLimit = 256;
inline constexpr size_t kUdpQueueBytes = 1 << 20;

// Bytes on their way to an application: the first `size` bytes of a chunk.
struct Bytes {
    TcpStream::Buffer chunk;
    size_t size = 0;
};

// Bytes taken toward an application and not yet acknowledged, in order. The
// engine sends a large chunk's bytes from the chunk itself (and sends them
// again from there), so such a chunk stays until its last byte is
// acknowledged; a small one is copied into the engine and goes at once, its
// entry staying, empty, for the count. The first `given` entries, and
// `given_offset` bytes of the next, are in the engine; `acked` bytes of the
// front one are acknowledged.
struct Outbox {
    Fifo<Bytes> entries;
    size_t given = 0;
    size_t given_offset = 0;
    size_t acked = 0;

    bool all_given() const { return given == entries.size(); }
    // Drops the entries wholly acknowledged. (A FIN's acknowledgement counts
    // one more than there are bytes.)
    void acknowledge(size_t len);
    void clear();
};

// What a TCP stream shares with the packet task.
struct TcpConn : std::enable_shared_from_this<TcpConn> {
    TcpConn(std::shared_ptr<Core> core, SocketAddr source, SocketAddr destination);
    ~TcpConn();

    const std::shared_ptr<Core> core;
    const SocketAddr source;
    const SocketAddr destination;

    std::mutex mutex;
    // From the application: segment chains as the engine delivered them.
    Fifo<pbuf*> rx;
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

    // Packet task only. The engine's block while it exists: the engine
    // clears this when it frees the block (see attach in lwip_glue.hpp).
    tcp_pcb* pcb = nullptr;
    Outbox out;
    bool shut_requested = false;
    bool shut_sent = false;
    // Each direction's wake-ups in the packet task's current batch: the
    // first segment wakes the stream at once, so it works while the batch
    // goes on; later ones owe one more wake-up at the batch's end.
    enum class WakeState : uint8_t { Idle, Woken, Owed };
    WakeState rx_wake_state = WakeState::Idle;
    WakeState tx_wake_state = WakeState::Idle;
    FlowKey gso_key;  // the flow as the engine sends it, in the segment sizes
    uint64_t id = 0;  // its key among the core's connections
};

// What a UDP stream shares with the packet task.
struct UdpConn {
    UdpConn(std::shared_ptr<Core> core, SocketAddr source, SocketAddr destination);

    const std::shared_ptr<Core> core;
    const SocketAddr source;
    const SocketAddr destination;

    std::mutex mutex;
    Fifo<std::vector<uint8_t>> queue;
    size_t queued_bytes = 0;
    bool eof = false;
    rt::Event wake;
    std::atomic<int64_t> last_activity;
};

// Where the packet tasks of one stack leave the flows they accept, and the
// error that ended the first of them to end.
struct Inbox {
    std::mutex mutex;
    std::deque<Accepted> accepted;
    std::optional<Error> failure;
    rt::Event wake;

    // The next flow or the failure; ready false: nothing yet.
    Result<Accepted> next(bool& ready);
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
    Core(Gate gate, StackConfig config, std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>(),
         NowMs clock = nullptr);
    ~Core();

    // Now, on this core's clock; from any thread.
    int64_t now_ms() const { return clock_ ? clock_() : steady_ms(); }

    Status start();
    void stop();  // ends the packet task and closes the device; idempotent

    // For driving the engine without its packet task, on the calling thread
    // (the fuzz target): open it, feed packets one at a time (pending
    // commands are taken first), close it.
    Status open_engine();
    void step(std::span<const uint8_t> packet);
    void close_engine();

    // Hands a command to the packet task. Once the task has ended, commands
    // are dropped: nothing would take them, and a queued command would keep
    // its connection, and through it this core, alive for good.
    void post(Command cmd);
    Inbox& inbox() { return *inbox_; }
    // TCP and UDP flows this core accepted so far.
    size_t accepted_count() const { return accepted_count_.load(std::memory_order_relaxed); }
    // The hash of the stack's own tables of flows (UDP streams, segment
    // sizes), under this start's key; set before the packet task runs.
    FlowKeyHash flow_hash() const { return udp_.hash_function(); }

    // Writes a packet to the device from any thread; fails once it is closed.
    Status write_packet(std::span<const uint8_t> packet);
    // One UDP datagram toward an application, in fragments when it is longer
    // than the adapter's MTU allows.
    Status send_datagram(const SocketAddr& from, const SocketAddr& to, std::span<const uint8_t> payload);
    const StackConfig& config() const { return config_; }

    // How many cores exist in the process: after a stop and the release of
    // every stream, none.
    static size_t instances();

    // Called by the engine's hooks on the packet task.
    void emit(pbuf* p);
    void on_accept(tcp_pcb* pcb);
    void on_recv(TcpConn* conn, pbuf* p);
    void on_sent(TcpConn* conn, uint16_t len);
    void on_error(TcpConn* conn, int err);
    void on_half_open(tcp_pcb* pcb);
    void forget_half_open(void* entry);

private:
    void open_interface();
    void run();
    size_t take_commands();  // how many it handled
    void handle(Command& cmd);
    void handle_tcp(Command& cmd);
    void handle_udp_close(const Command& cmd);
    void dispatch(uint8_t* data, size_t len, pbuf** donor);
    void input_tcp(uint8_t* data, size_t len, const packet::Parsed& parsed, pbuf** donor);
    void input_tcp_segment(uint8_t* data, size_t len, const packet::Parsed& parsed, pbuf** donor);
    void input_udp(const uint8_t* data, size_t len, const packet::Parsed& parsed);
    void input_raw(const uint8_t* data, size_t len, const packet::Parsed& parsed);
    void push_accepted(Accepted a);
    void flush(TcpConn& conn);
    // When the connection closes with bytes unacknowledged, the chunks the
    // engine may still send from go with the block: they are dropped as the
    // application acknowledges them, the rest when the engine frees it.
    void hand_over_chunks(TcpConn& conn, tcp_pcb* pcb);
    // A stream fed during a batch of packets is woken at most twice per
    // batch (at its first segment and at the batch's end), not once per
    // segment: each wake-up of a waiting stream costs its worker's reactor
    // a system call.
    enum class Wake { Reader, Writer };
    void wake_later(TcpConn& conn, Wake who);
    void wake_fed();
    tcp_pcb* take_block(TcpConn& conn);
    void detach(TcpConn& conn, std::optional<Error> error);
    void sweep();
    void sweep_tcp(int64_t now);
    int64_t tcp_idle_limit_ms() const;
    void sweep_udp(int64_t now);
    void end_udp(UdpConn& conn);
    void fail(Error e);
    void shutdown_engine();
    void close_commands();
    Status write_pieces(std::span<const iovec> pieces, const VnetHdr& hdr);

    Gate gate_;
    const StackConfig config_;
    const NowMs clock_;

    std::shared_mutex device_mutex_;  // shared: writers; unique: closing
    bool device_open_ = true;

    const qm_lwip_engine* engine_copy_ = nullptr;  // the copy of the engine this core runs
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    UniqueFd epoll_, event_;

    std::mutex command_mutex_;
    std::vector<Command> commands_;
    bool command_signalled_ = false;
    bool commands_closed_ = false;  // the packet task has ended

    const std::shared_ptr<Inbox> inbox_;
    std::atomic<size_t> accepted_count_{0};

    std::atomic<uint32_t> next_datagram_id_{0};

    // Packet task only.
    std::unique_ptr<EngineState> engine_;
    std::vector<Command> taken_;  // the commands being handled (their capacity kept)
    // Keyed by the order the connections came in, not by their addresses, so
    // that every walk over them (the idle sweep, the stop) goes the same way
    // whenever the same packets come: the fuzz target relies on that.
    std::unordered_map<uint64_t, std::shared_ptr<TcpConn>> tcp_;
    uint64_t last_tcp_id_ = 0;
    // Owed a wake-up (wake_later). Not owners, so that feeding a connection
    // costs no reference count: each is in tcp_ or, once detached during the
    // batch, in fed_detached_, until wake_fed has gone through them.
    std::vector<TcpConn*> fed_;
    std::vector<std::shared_ptr<TcpConn>> fed_detached_;
    // Chunks of connections detached during this batch: the engine may still
    // be inside a callback of the block that referred to them, so they go at
    // the batch's end.
    std::vector<Outbox> released_;
    std::unordered_map<FlowKey, std::shared_ptr<UdpConn>, FlowKeyHash> udp_;
    SegmentSizes gso_mss_;
    HalfOpen half_open_;
    Listeners listeners_;
    Reassembly reassembly_;
    // A packet whose chain has more pieces than one write takes, made whole.
    std::unique_ptr<uint8_t[]> flat_;
    int64_t last_sweep_ = 0;
    // When the least recently active connection could first be idle too
    // long: the sweep walks the connections only from then on.
    int64_t tcp_sweep_due_ = 0;
};

}  // namespace qm::engine::stack_detail

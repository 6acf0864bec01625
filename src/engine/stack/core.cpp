#include "engine/stack/core.hpp"

#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/text.hpp"
#include "engine/stack/lwip_glue.hpp"

extern "C" {
#include "lwip/pbuf.h"
}

namespace qm::engine::stack_detail {

namespace {

std::atomic<size_t> g_instances{0};

Error stack_gone() { return Error(ErrorKind::BrokenPipe, "the packet stack has stopped"); }

}  // namespace

TcpConn::TcpConn(std::shared_ptr<Core> c, SocketAddr s, SocketAddr d)
    : core(std::move(c)), source(s), destination(d), last_activity(core->now_ms()) {}

TcpConn::~TcpConn() {
    for (auto* p : rx) pbuf_free(p);
}

UdpConn::UdpConn(std::shared_ptr<Core> c, SocketAddr s, SocketAddr d)
    : core(std::move(c)), source(s), destination(d), last_activity(core->now_ms()) {}

Core::Core(Gate gate, StackConfig config, std::shared_ptr<Inbox> inbox, NowMs clock)
    : gate_(std::move(gate)), config_(config), clock_(clock), inbox_(std::move(inbox)),
      half_open_(config.max_half_open),
      listeners_(static_cast<int64_t>(config.listener_idle.count()) * 1000) {
    ++g_instances;
}

Core::~Core() {
    stop();
    --g_instances;
}

size_t Core::instances() { return g_instances.load(); }

Status Core::open_engine() {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    event_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!epoll_ || !event_) return Error::last_os();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = gate_.fd();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, gate_.fd(), &ev) != 0) return Error::last_os();
    ev.data.fd = event_.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, event_.get(), &ev) != 0) return Error::last_os();
    // The engine's hooks on this thread reach no core while a copy is
    // readied: a core that ran here before may be gone.
    bind_engine(nullptr, nullptr);
    engine_copy_ = take_engine();
    if (!engine_copy_) {
        return Error(ErrorKind::Other, format("every one of the {} packet engines is already running in this process",
                                              engine_copies()));
    }
    // A key of its own for the connection table's hash at every start (the
    // table is empty): applications choose every input of the hash, and
    // with a key they can learn or guess they could fill one bucket. The
    // stack's own tables of flows, empty too, get a second key.
    uint64_t key[4];
#ifdef QM_FUZZING
    // Fixed, so that an input meets the same tables on every run.
    for (uint64_t i = 0; i < 4; ++i) key[i] = 0x0706050403020100 + i * 0x0808080808080808;
#else
    ::arc4random_buf(key, sizeof key);
#endif
    engine_copy_->tcp_table_set_key(key[0], key[1]);
    const FlowKeyHash flow_hash{SipKey{key[2], key[3]}};
    udp_ = decltype(udp_)(0, flow_hash);
    gso_mss_ = SegmentSizes(0, flow_hash);
    open_interface();
    last_sweep_ = now_ms();
    return {};
}

Status Core::start() {
    if (auto st = open_engine(); !st) return st;
    // From here the engine is the packet task's: this thread keeps no hook
    // into it.
    bind_engine(nullptr, nullptr);
    thread_ = std::thread([this] { run(); });
    return {};
}

void Core::close_engine() {
    take_commands();
    shutdown_engine();
}

void Core::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
        thread_.join();
    }
    // Whatever still comes is dropped (also when the task never ran).
    close_commands();
    {
        std::unique_lock lock(device_mutex_);
        if (device_open_) {
            device_open_ = false;
            gate_ = Gate(TunDevice(), nullptr);
        }
    }
    // Streams nobody took hold their connections, which hold their cores.
    std::deque<Accepted> unclaimed;
    {
        std::lock_guard lock(inbox_->mutex);
        unclaimed.swap(inbox_->accepted);
        if (!inbox_->failure) inbox_->failure = stack_gone();
    }
    unclaimed.clear();
    inbox_->wake.notify();
}

void Core::post(Command cmd) {
    bool signal = false;
    {
        std::lock_guard lock(command_mutex_);
        if (!commands_closed_) {
            commands_.push_back(std::move(cmd));
            signal = !command_signalled_;
            command_signalled_ = true;
        }
    }
    // A dropped command goes with `cmd`, outside the lock: it may hold the
    // last reference to its connection.
    if (signal) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
    }
}

size_t Core::take_commands() {
    // Drain the wake-up first, then take the commands: a command posted
    // after the swap writes a new wake-up.
    uint64_t drained;
    while (::read(event_.get(), &drained, sizeof drained) > 0) {
    }
    {
        std::lock_guard lock(command_mutex_);
        taken_.swap(commands_);
        command_signalled_ = false;
    }
    for (auto& c : taken_) handle(c);
    size_t n = taken_.size();
    taken_.clear();
    return n;
}

void Core::close_commands() {
    std::vector<Command> dropped;
    {
        std::lock_guard lock(command_mutex_);
        commands_closed_ = true;
        dropped.swap(commands_);
    }
}

Result<Accepted> Inbox::next(bool& ready) {
    std::lock_guard lock(mutex);
    if (!accepted.empty()) {
        ready = true;
        Accepted a = std::move(accepted.front());
        accepted.pop_front();
        return a;
    }
    if (failure) {
        ready = true;
        return *failure;
    }
    ready = false;
    return Error(ErrorKind::WouldBlock, "nothing accepted yet");
}

void Core::push_accepted(Accepted a) {
    if (std::holds_alternative<TcpStream>(a) || std::holds_alternative<UdpStream>(a)) {
        accepted_count_.fetch_add(1, std::memory_order_relaxed);
    }
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->accepted.push_back(std::move(a));
    }
    inbox_->wake.notify();
}

void Core::fail(Error e) {
    {
        std::lock_guard lock(inbox_->mutex);
        if (!inbox_->failure) inbox_->failure = std::move(e);
    }
    inbox_->wake.notify();
}

Status Core::write_packet(std::span<const uint8_t> packet) {
    std::shared_lock lock(device_mutex_);
    if (!device_open_) return stack_gone();
    return gate_.write(packet);
}

Status Core::send_datagram(const SocketAddr& from, const SocketAddr& to, std::span<const uint8_t> payload) {
    auto packets = packet::DatagramPackets::make(from, to, payload, config_.mtu, next_datagram_id_.fetch_add(1));
    if (!packets) return packets.error();
    std::span<const uint8_t> pieces[packet::DatagramPackets::kMaxPieces];
    size_t count = 0;
    iovec iov[packet::DatagramPackets::kMaxPieces];
    std::shared_lock lock(device_mutex_);
    if (!device_open_) return stack_gone();
    while (packets->next(pieces, count)) {
        for (size_t i = 0; i < count; ++i) iov[i] = {const_cast<uint8_t*>(pieces[i].data()), pieces[i].size()};
        if (auto st = gate_.write(std::span<const iovec>(iov, count)); !st) return st;
    }
    return {};
}

}  // namespace qm::engine::stack_detail

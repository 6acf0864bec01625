#include "engine/stack/core.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "engine/stack/lwip_glue.hpp"

extern "C" {
#include "lwip/pbuf.h"
}

namespace qm::engine::stack_detail {

std::atomic<bool> Core::engine_taken_{false};

namespace {

std::atomic<size_t> g_instances{0};

Error stack_gone() { return Error(ErrorKind::BrokenPipe, "the packet stack has stopped"); }

}  // namespace

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

TcpConn::TcpConn(std::shared_ptr<Core> c, SocketAddr s, SocketAddr d)
    : core(std::move(c)), source(s), destination(d), last_activity(now_ms()) {}

TcpConn::~TcpConn() {
    for (auto* p : rx) pbuf_free(p);
}

UdpConn::UdpConn(std::shared_ptr<Core> c, SocketAddr s, SocketAddr d)
    : core(std::move(c)), source(s), destination(d), last_activity(now_ms()) {}

Core::Core(Gate gate, StackConfig config)
    : gate_(std::move(gate)), config_(config), half_open_(config.max_half_open) {
    ++g_instances;
}

Core::~Core() {
    stop();
    --g_instances;
}

size_t Core::instances() { return g_instances.load(); }

Status Core::open_engine() {
    bool expected = false;
    if (!engine_taken_.compare_exchange_strong(expected, true)) {
        return Error(ErrorKind::Other, "a packet stack is already running in this process");
    }
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    event_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!epoll_ || !event_) {
        engine_taken_ = false;
        return Error::last_os();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = gate_.fd();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, gate_.fd(), &ev) != 0) {
        engine_taken_ = false;
        return Error::last_os();
    }
    ev.data.fd = event_.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, event_.get(), &ev) != 0) {
        engine_taken_ = false;
        return Error::last_os();
    }
    open_interface();
    last_sweep_ = now_ms();
    return {};
}

Status Core::start() {
    if (auto st = open_engine(); !st) return st;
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
    // Streams nobody took hold their connections, which hold this core.
    std::deque<Accepted> unclaimed;
    {
        std::lock_guard lock(accept_mutex_);
        unclaimed.swap(accepted_);
        if (!failure_) failure_ = stack_gone();
    }
    unclaimed.clear();
    accept_wake_.notify();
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

void Core::take_commands() {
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
    taken_.clear();
}

void Core::close_commands() {
    std::vector<Command> dropped;
    {
        std::lock_guard lock(command_mutex_);
        commands_closed_ = true;
        dropped.swap(commands_);
    }
}

Result<Accepted> Core::next_accepted(bool& ready) {
    std::lock_guard lock(accept_mutex_);
    if (!accepted_.empty()) {
        ready = true;
        Accepted a = std::move(accepted_.front());
        accepted_.pop_front();
        return a;
    }
    if (failure_) {
        ready = true;
        return *failure_;
    }
    ready = false;
    return Error(ErrorKind::WouldBlock, "nothing accepted yet");
}

void Core::push_accepted(Accepted a) {
    {
        std::lock_guard lock(accept_mutex_);
        accepted_.push_back(std::move(a));
    }
    accept_wake_.notify();
}

void Core::fail(Error e) {
    {
        std::lock_guard lock(accept_mutex_);
        if (!failure_) failure_ = std::move(e);
    }
    accept_wake_.notify();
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

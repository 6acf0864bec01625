#include "engine/icmp.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "rt/blocking.hpp"
#include "sys/linux/icmp.hpp"

namespace qm::engine::icmp {

namespace sys_icmp = sys::linux::icmp;

namespace {

std::atomic<size_t> g_outstanding{0};

// One of the kMaxOutstanding places for a waiting echo, held until its
// task lets go of it.
class Slot {
public:
    Slot() {
        size_t n = g_outstanding.load();
        while (n < kMaxOutstanding && !g_outstanding.compare_exchange_weak(n, n + 1)) {
        }
        taken_ = n < kMaxOutstanding;
    }
    ~Slot() {
        if (taken_) g_outstanding.fetch_sub(1);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const { return taken_; }

private:
    bool taken_ = false;
};

}  // namespace

size_t outstanding() { return g_outstanding.load(); }

std::vector<uint8_t> echo_reply(std::span<const uint8_t, 4> idseq, std::span<const uint8_t> data) {
    // Sized once and filled by copies: GCC 12 misreads vector::insert from a
    // fixed-extent span as reading past its end (-Warray-bounds).
    std::vector<uint8_t> msg(4 + idseq.size() + data.size());
    msg[0] = sys_icmp::kEchoReply;
    std::copy(idseq.begin(), idseq.end(), msg.begin() + 4);
    std::copy(data.begin(), data.end(), msg.begin() + 4 + static_cast<ptrdiff_t>(idseq.size()));
    uint16_t sum = sys_icmp::checksum(msg);
    msg[2] = static_cast<uint8_t>(sum >> 8);
    msg[3] = static_cast<uint8_t>(sum);
    return msg;
}

asio::awaitable<void> handle(RawPacket packet, std::shared_ptr<net::Router> router, Echo echo) {
    const auto& msg = packet.payload;
    if (packet.protocol != kProtoIcmp || !packet.destination.is_v4()) co_return;
    if (msg.size() < sys_icmp::kHeaderLen || msg[0] != sys_icmp::kEchoRequest || msg[1] != 0) co_return;

    std::array<uint8_t, 4> idseq{msg[4], msg[5], msg[6], msg[7]};
    std::vector<uint8_t> data(msg.begin() + sys_icmp::kHeaderLen, msg.end());
    const Ipv4Addr destination = packet.destination.to_v4();

    if (!router) co_return;
    const std::string site = to_text(destination);
    auto link = router->choose(false, std::string_view(site));
    if (!link) co_return;
    auto info = link->info();
    if (!info.ipv4) co_return;

    Slot slot;
    if (!slot) co_return;

    if (!echo) echo = sys_icmp::icmp_echo;
    // A named job: GCC 12 mishandles a lambda with moved-in captures built
    // inside the co_await expression itself.
    auto job = [echo = std::move(echo), index = info.index, source = *info.ipv4, destination,
                data = std::move(data)](std::stop_token stop) {
        return echo(index, source, destination, data, kTtl, kTimeoutMs, stop);
    };
    auto answer = co_await rt::spawn_blocking(std::move(job));
    if (!answer.ok() || !answer.value()) co_return;

    auto reply = echo_reply(idseq, *answer.value());
    if (packet.send_back) (void)packet.send_back(reply);  // the application may be gone by now
}

}  // namespace qm::engine::icmp

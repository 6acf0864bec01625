// Echo requests over a real link inside network namespaces of the test's own:
// the client namespace pings the world namespace through wlan0, once with raw
// ICMP sockets and once with the unprivileged ping socket. A packet socket on
// wlan0 shows what went out; replies that are not ours are forged from inside
// the world namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "engine/icmp.hpp"
#include "rig/rig.hpp"
#include "support/run.hpp"
#include "sys/linux/icmp.hpp"

namespace {

using namespace qm;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
namespace sys_icmp = qm::sys::linux::icmp;

TEST(IcmpNs, EchoOverALink) {
    QM_REQUIRE_NETNS();
    qmtest::Rig rig;
    auto c = rig.client(), w = rig.world();
    rig.must(w, "ip route add blackhole 198.51.100.0/24");
    // The forged replies come from addresses the client reaches through eth0.
    rig.must(c, "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.wlan0.rp_filter=0");

    struct Mode {
        const char* name;
        const char* ping_group_range;  // who may open a ping socket
    } modes[] = {{"raw", "1 0"}, {"datagram", "0 0"}};
    for (const auto& m : modes) {
        rig.must(c, std::string("sysctl -qw net.ipv4.ping_group_range='") + m.ping_group_range + "'");
        for (const char* test : {"EchoThroughWlan0", "HandleAnswersThePing", "SilentDestination", "OnlyOurReplyCounts"}) {
            auto r = rig.run_test(c, std::string("IcmpNsInner.DISABLED_") + test,
                                  {{"QM_ICMP_MODE", m.name}, {"QM_WORLD_NS", w}});
            EXPECT_EQ(r.status, 0) << m.name << " " << test << "\n" << r.out;
            EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << m.name << " " << test << "\n" << r.out;
        }
    }
}

// --- inside the client namespace ---------------------------------------------

const Ipv4Addr kWlan0 = Ipv4Addr(Ipv4Addr::bytes_type{192, 168, 20, 2});
Ipv4Addr v4(const char* text) { return parse_ip(text)->to_v4(); }
bool raw_mode() { return std::string(std::getenv("QM_ICMP_MODE") ? std::getenv("QM_ICMP_MODE") : "") == "raw"; }
uint32_t wlan0() { return ::if_nametoindex("wlan0"); }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The mode the outer test asked for is the one the system grants.
void expect_mode() {
    UniqueFd ping(::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP));
    ASSERT_EQ(static_cast<bool>(ping), !raw_mode()) << "ping sockets allowed: " << static_cast<bool>(ping);
}

// An echo request seen leaving through wlan0.
struct Seen {
    Ipv4Addr source;
    uint8_t ttl = 0;
    uint8_t type = 0, code = 0;
    uint16_t id = 0, seq = 0;
    bool checksum_ok = false;
    Bytes data;
};

// Watches the IPv4 packets leaving through an interface.
class Sniffer {
public:
    // Outgoing packets reach only taps for every protocol.
    explicit Sniffer(uint32_t index) : fd_(::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL))) {
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = static_cast<int>(index);
        ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0;
        timeval tv{0, 200'000};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool ok() const { return ok_; }

    // The next echo request to the destination, waiting up to 3 s.
    std::optional<Seen> next_request(const Ipv4Addr& destination) {
        auto end = Clock::now() + std::chrono::seconds(3);
        Bytes buf(65536);
        while (Clock::now() < end) {
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 28 || from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP)) continue;
            const uint8_t* p = buf.data();
            size_t header = (p[0] & 0x0f) * 4u;
            if (p[9] != 1 || static_cast<size_t>(n) < header + 8) continue;
            if (std::memcmp(p + 16, destination.to_bytes().data(), 4) != 0 || p[header] != 8) continue;
            Seen s;
            Ipv4Addr::bytes_type src;
            std::memcpy(src.data(), p + 12, 4);
            s.source = Ipv4Addr(src);
            s.ttl = p[8];
            s.type = p[header];
            s.code = p[header + 1];
            s.id = get16(p + header + 4);
            s.seq = get16(p + header + 6);
            std::span<const uint8_t> msg(p + header, static_cast<size_t>(n) - header);
            s.checksum_ok = sys_icmp::checksum(msg) == 0;
            s.data.assign(msg.begin() + 8, msg.end());
            return s;
        }
        return std::nullopt;
    }

private:
    UniqueFd fd_;
    bool ok_ = false;
};

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(IcmpNsInner, DISABLED_EchoThroughWlan0) {
    expect_mode();
    Sniffer sniff(wlan0());
    ASSERT_TRUE(sniff.ok());
    EXPECT_EQ(sys_icmp::NEXT_SEQ.load(), 1) << "the first echo of the process uses sequence number 1";

    Bytes data(37);  // odd: the checksum pairs the last byte with a zero
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xa0 + i);
    auto back = sys_icmp::icmp_echo(wlan0(), kWlan0, v4("203.0.113.10"), data, 64, 4000);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);

    auto seen = sniff.next_request(v4("203.0.113.10"));
    ASSERT_TRUE(seen.has_value()) << "nothing left through wlan0";
    EXPECT_EQ(seen->source, kWlan0);
    EXPECT_EQ(seen->ttl, 64);
    EXPECT_EQ(seen->code, 0);
    EXPECT_EQ(seen->seq, 1);
    EXPECT_TRUE(seen->checksum_ok);
    EXPECT_EQ(seen->data, data);
    // A ping socket puts its own identifier in; a raw socket sends ours.
    if (raw_mode()) {
        EXPECT_EQ(seen->id, static_cast<uint16_t>(::getpid() & 0xffff));
    }

    // The counter wraps from 65535 to 0, and 0 is a sequence number like any other.
    sys_icmp::NEXT_SEQ = 65535;
    for (uint16_t expected : {uint16_t(65535), uint16_t(0)}) {
        auto r = sys_icmp::icmp_echo(wlan0(), kWlan0, v4("1.1.1.1"), text("wrap"), 64, 4000);
        EXPECT_EQ(r, std::optional<Bytes>(text("wrap"))) << expected;
        auto s = sniff.next_request(v4("1.1.1.1"));
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->seq, expected);
    }
    EXPECT_EQ(sys_icmp::NEXT_SEQ.load(), 1);

    // Concurrent echoes to one host each get their own reply, though a raw
    // socket sees the replies of all of them.
    std::vector<std::future<std::optional<Bytes>>> pending;
    for (int i = 0; i < 8; ++i) {
        pending.push_back(std::async(std::launch::async, [i] {
            auto d = text(("echo number " + std::to_string(i)).c_str());
            return sys_icmp::icmp_echo(wlan0(), kWlan0, v4("8.8.8.8"), d, 64, 4000);
        }));
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(pending[i].get(), std::optional<Bytes>(text(("echo number " + std::to_string(i)).c_str()))) << i;
    }
}

// A router over wlan0 alone, and a captured ping whose replies are recorded.
struct Ping {
    std::shared_ptr<net::Links> links;
    std::shared_ptr<net::Router> router;
    std::mutex mutex;
    std::vector<Bytes> replies;

    Ping() {
        net::LinkInfo info;
        info.name = "wlan0";
        info.kind = "wifi";
        info.index = wlan0();
        info.ipv4 = kWlan0;
        info.online = true;
        links = std::make_shared<net::Links>(
            net::Links::Source{[info] { return net::Discovered{{"wlan0", info}}; }, [] { return std::nullopt; }});
        links->refresh();
        router = std::make_shared<net::Router>(links, net::Policy{});
    }

    // Sends the application's echo request to the destination through the
    // handler; returns how long the handler took.
    std::chrono::milliseconds send(const char* destination, const Bytes& request) {
        engine::RawPacket p;
        p.source = *parse_ip("10.77.0.1");
        p.destination = *parse_ip(destination);
        p.protocol = 1;
        p.payload = request;
        p.send_back = [this](std::span<const uint8_t> bytes) -> Status {
            std::lock_guard lock(mutex);
            replies.emplace_back(bytes.begin(), bytes.end());
            return {};
        };
        auto start = Clock::now();
        qmtest::run([&]() -> asio::awaitable<void> { co_await engine::icmp::handle(std::move(p), router); });
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
};

Bytes app_request(const Bytes& data) {
    auto m = sys_icmp::echo_request(0xabcd, 0x0102, data);
    return m;
}

TEST(IcmpNsInner, DISABLED_HandleAnswersThePing) {
    expect_mode();
    Sniffer sniff(wlan0());
    ASSERT_TRUE(sniff.ok());
    Ping ping;
    auto data = text("ping from the application");  // 25 bytes
    ping.send("203.0.113.10", app_request(data));

    ASSERT_EQ(ping.replies.size(), 1u);
    const auto& reply = ping.replies[0];
    std::array<uint8_t, 4> idseq{0xab, 0xcd, 0x01, 0x02};
    EXPECT_EQ(reply, engine::icmp::echo_reply(idseq, data));
    EXPECT_EQ(sys_icmp::checksum(reply), 0);

    // What went out over the link was an echo of its own.
    auto seen = sniff.next_request(v4("203.0.113.10"));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->source, kWlan0);
    EXPECT_EQ(seen->ttl, 64);
    EXPECT_EQ(seen->seq, 1);
    EXPECT_EQ(seen->data, data);
}

TEST(IcmpNsInner, DISABLED_SilentDestination) {
    expect_mode();
    auto start = Clock::now();
    auto r = sys_icmp::icmp_echo(wlan0(), kWlan0, v4("198.51.100.7"), text("anyone?"), 64, 700);
    auto took = Clock::now() - start;
    EXPECT_FALSE(r.has_value());
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::milliseconds(1700));

    if (!raw_mode()) return;  // the full wait once is enough
    Ping ping;
    auto handled = ping.send("198.51.100.7", app_request(text("anyone?")));
    EXPECT_TRUE(ping.replies.empty());
    EXPECT_GE(handled, std::chrono::milliseconds(4000));
    EXPECT_LT(handled, std::chrono::milliseconds(5500));
}

// Runs the function on a thread inside the named network namespace.
template <class F>
void in_namespace(const std::string& name, F fn) {
    std::thread t([&] {
        UniqueFd ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(static_cast<bool>(ns)) << name;
        ASSERT_EQ(::setns(ns.get(), CLONE_NEWNET), 0) << std::strerror(errno);
        fn();
    });
    t.join();
}

// An IPv4 packet carrying an ICMP message (the kernel fills in the header checksum).
Bytes ip_icmp(const Ipv4Addr& from, const Ipv4Addr& to, const Bytes& icmp) {
    Bytes p(20, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>((20 + icmp.size()) >> 8);
    p[3] = static_cast<uint8_t>(20 + icmp.size());
    p[8] = 64;
    p[9] = 1;
    auto f = from.to_bytes(), t = to.to_bytes();
    std::memcpy(p.data() + 12, f.data(), 4);
    std::memcpy(p.data() + 16, t.data(), 4);
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
}

Bytes icmp_message(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data) {
    auto m = sys_icmp::echo_request(id, seq, data);
    m[0] = type;
    m[2] = m[3] = 0;
    auto sum = sys_icmp::checksum(m);
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
    return m;
}

TEST(IcmpNsInner, DISABLED_OnlyOurReplyCounts) {
    expect_mode();
    const char* world = std::getenv("QM_WORLD_NS");
    ASSERT_NE(world, nullptr);
    Sniffer sniff(wlan0());
    ASSERT_TRUE(sniff.ok());

    // Nobody answers 198.51.100.7; the replies below are forged. The wait is
    // long beside the forging, so that a busy machine's delays cannot make
    // it run out before the reply.
    auto start = Clock::now();
    auto waiting = std::async(std::launch::async, [] {
        return sys_icmp::icmp_echo(wlan0(), kWlan0, v4("198.51.100.7"), text("mine"), 64, 10000);
    });
    auto seen = sniff.next_request(v4("198.51.100.7"));
    ASSERT_TRUE(seen.has_value());
    const uint16_t id = seen->id, seq = seen->seq;
    const auto silent = v4("198.51.100.7");

    std::vector<Bytes> forged = {
        ip_icmp(silent, kWlan0, icmp_message(0, id, static_cast<uint16_t>(seq + 1), text("another sequence"))),
    };
    if (raw_mode()) {
        // A raw socket sees every ICMP message for the address.
        for (auto extra : {
                 ip_icmp(silent, kWlan0, icmp_message(0, static_cast<uint16_t>(id + 1), seq, text("another process"))),
                 ip_icmp(v4("203.0.113.10"), kWlan0, icmp_message(0, id, seq, text("another host"))),
                 ip_icmp(silent, kWlan0, icmp_message(8, id, seq, text("a request"))),
                 ip_icmp(silent, kWlan0, icmp_message(3, id, seq, text("an error"))),
                 ip_icmp(silent, kWlan0, Bytes{0, 0, 0, 0, 0}),
             }) {
            forged.push_back(extra);
        }
    }
    forged.push_back(ip_icmp(silent, kWlan0, icmp_message(0, id, seq, text("the reply"))));

    in_namespace(world, [&] {
        UniqueFd raw(::socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
        ASSERT_TRUE(static_cast<bool>(raw));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kWlan0.to_uint());
        for (const auto& p : forged) {
            ASSERT_EQ(::sendto(raw.get(), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(p.size()))
                << std::strerror(errno);
        }
    });

    auto r = waiting.get();
    EXPECT_EQ(r, std::optional<Bytes>(text("the reply")));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(8000)) << "the wait ended with the reply";
}

}  // namespace

// Echo messages, reply matching and the decisions of the ping handler, with a
// scripted echo in place of the socket.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "engine/icmp.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "sys/linux/icmp.hpp"
#include "support/run.hpp"

namespace {

using namespace qm;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
namespace sys_icmp = qm::sys::linux::icmp;

// Dereferences the parse result, so the text must be a valid IPv4 address.
Ipv4Addr v4(const char* text) { return parse_ip(text)->to_v4(); }

// A checksum is the ones' complement of the 16-bit big-endian word sum. For "no data",
// 0x0000+0x0000+0x1234+0x0007 = 0x123b, and its complement is 0xedc4. For "carries", the sum
// 0xffff+0xffff+0xffff+0xff00 folds to 0xff00, and its complement is 0x00ff.
TEST(IcmpMessages, EchoReplyBytesAndChecksum) {
    struct Case {
        const char* what;
        std::array<uint8_t, 4> idseq;
        Bytes data;
        uint16_t checksum;
    } cases[] = {
        {"no data", {0x12, 0x34, 0x00, 0x07}, {}, 0xedc4},
        {"even data", {0x12, 0x34, 0x00, 0x07}, {0xab, 0xcd}, 0x41f7},
        // The last byte counts as the high half of a word: 0xef00.
        {"odd data", {0x12, 0x34, 0x00, 0x07}, {0xab, 0xcd, 0xef}, 0x52f6},
        {"one byte", {0x00, 0x00, 0x00, 0x00}, {0x01}, 0xfeff},
        // Sums that carry out of 16 bits more than once.
        {"carries", {0xff, 0xff, 0xff, 0xff}, {0xff, 0xff, 0xff}, 0x00ff},
        {"all zero", {0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0xffff},
    };
    for (const auto& c : cases) {
        auto msg = engine::icmp::echo_reply(c.idseq, c.data);
        // Type 0 and code 0, then the checksum high byte first, then identifier, sequence and data
        // copied verbatim.
        Bytes expected{0, 0, static_cast<uint8_t>(c.checksum >> 8), static_cast<uint8_t>(c.checksum)};
        expected.insert(expected.end(), c.idseq.begin(), c.idseq.end());
        expected.insert(expected.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(msg, expected) << c.what;
        // Summing a message with its checksum filled in gives zero, which also checks the checksum
        // against the bytes as a whole.
        EXPECT_EQ(sys_icmp::checksum(msg), 0) << c.what << ": a correct message sums to zero";
    }

    // The request the link sends: type 8, identifier and sequence big-endian.
    auto req = sys_icmp::echo_request(0xbeef, 0x0102, Bytes{'a', 'b', 'c'});
    // The 8-byte header plus 3 data bytes gives 11.
    ASSERT_EQ(req.size(), 11u);
    EXPECT_EQ(Bytes(req.begin(), req.begin() + 2), (Bytes{8, 0}));
    // Bytes 2 and 3 hold the checksum and are checked only through the zero sum below.
    EXPECT_EQ(Bytes(req.begin() + 4, req.end()), (Bytes{0xbe, 0xef, 0x01, 0x02, 'a', 'b', 'c'}));
    EXPECT_EQ(sys_icmp::checksum(req), 0);
}

// An IPv4 packet from the source carrying the ICMP message, with `options`
// bytes of IP options (the header length follows).
Bytes ipv4_packet(const char* source, const Bytes& icmp, size_t options = 0) {
    Bytes p(20 + options, 0);
    // Version 4 in the high nibble and the header length in 32-bit words in the low one: 8 option
    // bytes give 28/4 = 7, so 0x47.
    p[0] = static_cast<uint8_t>(0x40 | (20 + options) / 4);
    // Protocol 1 is ICMP.
    p[9] = 1;
    auto s = v4(source).to_bytes();
    std::copy(s.begin(), s.end(), p.begin() + 12);
    // The destination is fixed; the matching cases below vary only the source.
    p[16] = 192, p[17] = 168, p[18] = 20, p[19] = 2;
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
}

Bytes truncated(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// Built with echo_request and then given a new type byte, so type 0 yields an echo reply carrying
// the given identifier, sequence and data.
Bytes reply(uint16_t id, uint16_t seq, Bytes data, uint8_t type = 0) {
    auto m = sys_icmp::echo_request(id, seq, data);
    m[0] = type;
    return m;
}

// Datagram packets start at the ICMP header and are matched on type 0 and sequence only. Raw
// packets carry the IPv4 header and must also come from dest and carry the identifier. Any
// mismatch or short packet gives nullopt, while a match gives the data after the 8-byte header.
TEST(IcmpMessages, WhichPacketIsTheReply) {
    const auto dest = v4("203.0.113.10");
    const uint16_t id = 0x4242, seq = 9;
    const Bytes data{'p', 'o', 'n', 'g'};
    struct Case {
        const char* what;
        bool raw;
        Bytes packet;
        std::optional<Bytes> expected;
    } cases[] = {
        {"datagram: the reply", false, reply(id, seq, data), data},
        {"datagram: the identifier is the socket's business", false, reply(7, seq, data), data},
        {"datagram: header only", false, reply(id, seq, {}), Bytes{}},
        {"datagram: another sequence", false, reply(id, seq + 1, data), std::nullopt},
        {"datagram: not a reply", false, reply(id, seq, data, 8), std::nullopt},
        {"datagram: too short", false, Bytes{0, 0, 0, 0, 0x42, 0x42, 0}, std::nullopt},
        {"raw: the reply", true, ipv4_packet("203.0.113.10", reply(id, seq, data)), data},
        {"raw: header with options", true, ipv4_packet("203.0.113.10", reply(id, seq, data), 8), data},
        {"raw: another identifier", true, ipv4_packet("203.0.113.10", reply(id + 1, seq, data)), std::nullopt},
        {"raw: another sequence", true, ipv4_packet("203.0.113.10", reply(id, seq - 1, data)), std::nullopt},
        {"raw: another type", true, ipv4_packet("203.0.113.10", reply(id, seq, data, 3)), std::nullopt},
        {"raw: another source", true, ipv4_packet("1.1.1.1", reply(id, seq, data)), std::nullopt},
        {"raw: fewer than 8 bytes after the header", true, ipv4_packet("203.0.113.10", Bytes{0, 0, 0, 0, 0x42}),
         std::nullopt},
        {"raw: shorter than its header", true, truncated(ipv4_packet("203.0.113.10", reply(id, seq, data), 20), 30),
         std::nullopt},
        {"raw: fewer than 16 bytes", true, Bytes(15, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sys_icmp::match_reply(c.raw, c.packet, dest, id, seq), c.expected) << c.what;
    }
}

// The router's links and a record of what the handler did.
struct Scene {
    // Returned by the Links source on every refresh, so the link set is whatever the scene was
    // built with.
    net::Discovered found;
    std::shared_ptr<net::Links> links;
    std::shared_ptr<net::Router> router;

    struct Call {
        uint32_t index;
        Ipv4Addr source, destination;
        Bytes data;
        uint8_t ttl;
        uint32_t timeout_ms;
    };
    // Guards echoes and sent, which the echo and send_back callbacks may fill from other threads.
    std::mutex mutex;
    std::vector<Call> echoes;
    std::vector<Bytes> sent;
    // What each echo returns; resetting it makes the echo report no reply.
    std::optional<Bytes> answer = Bytes{'o', 'k'};

    explicit Scene(net::Discovered d) : found(std::move(d)) {
        // The second source gives nullopt; refresh loads found into the links before the router is
        // built over them.
        links = std::make_shared<net::Links>(net::Links::Source{[this] { return found; }, [] { return std::nullopt; }});
        links->refresh();
        router = std::make_shared<net::Router>(links, net::Policy{});
    }

    engine::icmp::Echo echo() {
        // Records every argument of the call and returns answer, ignoring the stop token, so a
        // test can check both what was asked and what the handler did with the result.
        return [this](uint32_t index, const Ipv4Addr& s, const Ipv4Addr& d, std::span<const uint8_t> data, uint8_t ttl,
                      uint32_t timeout, std::stop_token) {
            std::lock_guard lock(mutex);
            echoes.push_back({index, s, d, Bytes(data.begin(), data.end()), ttl, timeout});
            return answer;
        };
    }

    engine::RawPacket packet(const char* source, const char* destination, uint8_t protocol, Bytes payload) {
        engine::RawPacket p;
        p.source = *parse_ip(source);
        p.destination = *parse_ip(destination);
        p.protocol = protocol;
        p.payload = std::move(payload);
        // Records every reply the handler sends back and reports success.
        p.send_back = [this](std::span<const uint8_t> bytes) -> Status {
            std::lock_guard lock(mutex);
            sent.emplace_back(bytes.begin(), bytes.end());
            return {};
        };
        return p;
    }

    void handle(engine::RawPacket p, engine::icmp::Echo e) {
        // Runs the handler coroutine to completion, so echoes and sent are final when this
        // returns.
        qmtest::run([&]() -> asio::awaitable<void> { co_await engine::icmp::handle(std::move(p), router, e); });
    }
};

// Always online with kind "ethernet"; pass nullptr for ipv4 to get a link without one.
net::LinkInfo link(uint32_t index, const char* ipv4, const char* ipv6 = nullptr) {
    net::LinkInfo i;
    i.name = "link" + std::to_string(index);
    i.kind = "ethernet";
    i.index = index;
    if (ipv4) i.ipv4 = v4(ipv4);
    if (ipv6) i.ipv6 = parse_ip(ipv6)->to_v6();
    i.online = true;
    return i;
}

Bytes request(uint8_t type, uint8_t code, Bytes data = {'h', 'i', '!'}) {
    // Fixed identifier 0x1234 and sequence 7; type and code are then overwritten, so any ICMP type
    // can be built.
    auto m = sys_icmp::echo_request(0x1234, 0x0007, data);
    m[0] = type;
    m[1] = code;
    return m;
}

TEST(IcmpHandle, AnswersOnlyIpv4EchoRequestsWithALink) {
    const net::Discovered usable = {{"wan", link(7, "192.168.1.20")}};
    net::Discovered down = usable;
    struct Case {
        const char* what;
        net::Discovered links;
        const char* source;
        const char* destination;
        uint8_t protocol;
        Bytes payload;
        bool answered;
    } cases[] = {
        {"IPv4 echo request", usable, "10.77.0.1", "192.0.2.10", 1, request(8, 0), true},
        {"ICMPv6 echo request", usable, "fd77:6d70::1", "2001:db8::10", 58, Bytes{128, 0, 0, 0, 0x12, 0x34, 0, 7},
         false},
        {"ICMP over IPv6", usable, "fd77:6d70::1", "2001:db8::10", 1, request(8, 0), false},
        {"timestamp request", usable, "10.77.0.1", "192.0.2.10", 1, request(13, 0), false},
        {"echo reply", usable, "10.77.0.1", "192.0.2.10", 1, request(0, 0), false},
        {"code 1", usable, "10.77.0.1", "192.0.2.10", 1, request(8, 1), false},
        {"7 bytes", usable, "10.77.0.1", "192.0.2.10", 1, Bytes{8, 0, 0, 0, 0x12, 0x34, 0}, false},
        {"another protocol", usable, "10.77.0.1", "192.0.2.10", 47, request(8, 0), false},
        {"no link", {}, "10.77.0.1", "192.0.2.10", 1, request(8, 0), false},
        {"offline link", {{"wan", [] { auto i = link(7, "192.168.1.20"); i.online = false; return i; }()}},
         "10.77.0.1", "192.0.2.10", 1, request(8, 0), false},
        {"link without IPv4", {{"v6only", link(8, nullptr, "2001:db8::8")}}, "10.77.0.1", "192.0.2.10", 1,
         request(8, 0), false},
    };
    // A fresh Scene per case, so both counts start at zero.
    for (const auto& c : cases) {
        Scene scene(c.links);
        scene.handle(scene.packet(c.source, c.destination, c.protocol, c.payload), scene.echo());
        // The handler is expected to skip the echo entirely for every case that is not answered,
        // not to make the echo and drop its result.
        EXPECT_EQ(scene.echoes.size(), c.answered ? 1u : 0u) << c.what << ": no echo, no socket";
        EXPECT_EQ(scene.sent.size(), c.answered ? 1u : 0u) << c.what;
    }
}

TEST(IcmpHandle, TheReplyCarriesTheApplicationsIdsAndTheReturnedData) {
    Scene scene({{"eth0", link(3, "192.168.10.2")}, {"wlan0", link(4, "192.168.20.2")}});
    // With this policy entry for eth0, the echo is expected to go out on wlan0, index 4, from that
    // link's IPv4 address.
    scene.router->set_policy([] {
        net::Policy p;
        p.links["eth0"] = {5, false};
        return p;
    }());
    scene.answer = Bytes{'r', 'e', 'm', 'o', 't', 'e'};
    scene.handle(scene.packet("10.77.0.1", "192.0.2.10", 1, request(8, 0, {'a', 'p', 'p'})), scene.echo());

    ASSERT_EQ(scene.echoes.size(), 1u);
    const auto& call = scene.echoes[0];
    EXPECT_EQ(call.index, 4u);
    EXPECT_EQ(call.source, v4("192.168.20.2"));
    EXPECT_EQ(call.destination, v4("192.0.2.10"));
    EXPECT_EQ(call.data, (Bytes{'a', 'p', 'p'}));
    // The handler passes a TTL of 64 and a 4000 ms timeout no matter what the request carries.
    EXPECT_EQ(call.ttl, 64);
    EXPECT_EQ(call.timeout_ms, 4000u);

    std::array<uint8_t, 4> idseq{0x12, 0x34, 0x00, 0x07};
    ASSERT_EQ(scene.sent.size(), 1u);
    // The reply keeps the application's identifier and sequence (0x1234, 7) but carries the data
    // the echo returned, not the request's data.
    EXPECT_EQ(scene.sent[0], engine::icmp::echo_reply(idseq, *scene.answer));
    // No lease: echo traffic moves no counter of the link.
    auto wlan0 = scene.links->get("wlan0");
    EXPECT_EQ(wlan0->open_flows[net::kTcp].load() + wlan0->open_flows[net::kUdp].load(), 0u);
    EXPECT_EQ(wlan0->new_flows.load(), 0u);
}

TEST(IcmpHandle, NoAnswerWhenTheEchoGetsNone) {
    Scene scene({{"wan", link(7, "192.168.1.20")}});
    auto ping = [&] { return scene.packet("10.77.0.1", "192.0.2.10", 1, request(8, 0)); };

    scene.answer.reset();  // time-out or a failed socket step
    scene.handle(ping(), scene.echo());
    EXPECT_EQ(scene.echoes.size(), 1u);
    EXPECT_TRUE(scene.sent.empty());

    // The blocking job itself failed.
    scene.handle(ping(), [](auto&&...) -> std::optional<Bytes> { throw std::runtime_error("pool lost"); });
    // A throwing echo must end the handler without a reply and without the exception escaping
    // qmtest::run.
    EXPECT_TRUE(scene.sent.empty());

    // The application went away before the reply: the failed send is dropped.
    scene.answer = Bytes{1};
    auto gone = ping();
    int tries = 0;
    gone.send_back = [&](std::span<const uint8_t>) -> Status {
        ++tries;
        return Error(ErrorKind::BrokenPipe, "the adapter is gone");
    };
    scene.handle(std::move(gone), scene.echo());
    // One send attempt only: the BrokenPipe error is neither retried nor raised.
    EXPECT_EQ(tries, 1);
}

// Echoes that nobody answers, held until the test lets them go or the run
// time stops.
struct HeldEchoes {
    std::mutex mutex;
    std::condition_variable cv;
    size_t waiting = 0;
    bool released = false;

    engine::icmp::Echo echo() {
        // Counts itself as waiting, then polls every 5 ms until release or a stop request. A stop
        // without release returns nullopt, the same as a timeout.
        return [this](uint32_t, const Ipv4Addr&, const Ipv4Addr&, std::span<const uint8_t>, uint8_t, uint32_t,
                      std::stop_token stop) -> std::optional<Bytes> {
            std::unique_lock lock(mutex);
            ++waiting;
            cv.notify_all();
            while (!released && !stop.stop_requested()) cv.wait_for(lock, 5ms);
            if (!released) return std::nullopt;
            return Bytes{'o', 'k'};
        };
    }
    // True once n echoes are inside the callback at the same time, or false after 5 s.
    bool wait_for(size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
};

// A flood of echo requests: beyond the bound they are dropped at once, the
// rest of the blocking pool stays free for other work, and a stop ends the
// waiting echoes without a reply.
TEST(IcmpHandle, EchoesBeyondTheBoundAreDroppedAndLeaveThePoolFree) {
    // Eight more requests than the handler lets run at once.
    constexpr size_t kFlood = engine::icmp::kMaxOutstanding + 8;
    for (bool stop_while_held : {false, true}) {
        SCOPED_TRACE(stop_while_held ? "stopped while held" : "released");
        Scene scene({{"wan", link(7, "192.168.1.20")}});
        HeldEchoes held;
        auto rt = std::make_unique<rt::Runtime>(4);
        for (size_t i = 0; i < kFlood; ++i) {
            rt::spawn(rt->executor(),
                      engine::icmp::handle(scene.packet("10.77.0.1", "198.51.100.7", 1, request(8, 0)), scene.router,
                                           held.echo()));
        }
        // Waits until the bound is reached; the sleep after it gives any request beyond the bound
        // time to show up if it were not dropped.
        ASSERT_TRUE(held.wait_for(engine::icmp::kMaxOutstanding));
        std::this_thread::sleep_for(100ms);
        {
            std::lock_guard lock(held.mutex);
            EXPECT_EQ(held.waiting, engine::icmp::kMaxOutstanding) << "requests beyond the bound are dropped";
        }
        // The handler's own count of running echoes sits exactly at the bound.
        EXPECT_EQ(engine::icmp::outstanding(), engine::icmp::kMaxOutstanding);

        // Other blocking work (such as re-discovery) does not queue behind them.
        auto t0 = std::chrono::steady_clock::now();
        // The held echoes block pool threads, yet this job must finish within a second.
        auto other = qmtest::run(*rt, rt::spawn_blocking([] { return 7; }));
        EXPECT_EQ(other.ok() ? other.value() : 0, 7);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

        if (stop_while_held) {
            t0 = std::chrono::steady_clock::now();
            // Destroying the runtime requests stop; the held echoes return nullopt, and the whole
            // shutdown is expected to take under 2 s with no reply sent.
            rt.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
            EXPECT_TRUE(scene.sent.empty());
        } else {
            held.release();
            // Polls for up to 2 s until every held echo has finished.
            for (int i = 0; i < 200 && engine::icmp::outstanding() > 0; ++i) std::this_thread::sleep_for(10ms);
            std::lock_guard lock(scene.mutex);
            // Only the echoes that ran send replies; the dropped requests never do.
            EXPECT_EQ(scene.sent.size(), engine::icmp::kMaxOutstanding);
        }
        // A no-op after the stop branch; otherwise this stops the runtime before the count is
        // checked.
        rt.reset();
        EXPECT_EQ(engine::icmp::outstanding(), 0u);
    }
}

}  // namespace

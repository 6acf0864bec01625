// The user-space stack over a fake adapter, with the test playing the
// applications' side packet by packet: connection blocks the engine frees on
// its own, connections sharing ports, long buffer chains, the bound on
// half-open connections, datagrams of every size both ways, what is not
// relayed, and what a stop frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "engine/stack/core.hpp"
#include "engine/stack/lwip_glue.hpp"
#include "support/fake_adapter.hpp"
#include "support/log_records.hpp"

extern "C" {
#include "lwip/debug.h"
}

// The engine tests the name with #ifdef: any definition compiles in debug
// output written with its diagnostics.
#ifdef LWIP_DEBUG
#error "LWIP_DEBUG must stay undefined"
#endif

namespace {

using namespace qm;
using namespace qm::engine;
using namespace std::chrono_literals;
using qmtest::FakeAdapter;
using qmtest::TcpClient;

using namespace qmtest::packets;
const SocketAddr kApp = kApp4;
const SocketAddr kSite = with_port(kSite4, 80);

Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// ---------------------------------------------------------------------------
// Connection blocks the engine frees by itself.

// Long enough for the engine to have freed a connection block in TIME-WAIT.
const auto kTimeWaitGone = stack_detail::longest_time_wait() + 300ms;

// The stack shuts its sending side, the application answers with its own
// FIN: the engine's block for the connection goes to TIME-WAIT, where the
// engine frees it by itself, with no callback.
void into_time_wait(TcpClient& client, TcpStream& stream) {
    ASSERT_TRUE(stream.shutdown_write());
    ASSERT_TRUE(client.expect(packet::kTcpFin));
    client.send(packet::kTcpFin | packet::kTcpAck);
    ASSERT_TRUE(client.expect(packet::kTcpAck));
}

struct FreedBlock {
    const char* name;
    std::function<void(FakeAdapter&, TcpClient&, TcpStream&)> end;
    std::chrono::seconds idle_timeout{1800};
};

class FreedBlocks : public ::testing::TestWithParam<FreedBlock> {};

// Whatever ends the stream after the engine freed its block, the stack never
// touches the block again (a sanitizer build reports any touch).
TEST_P(FreedBlocks, AreNeverTouchedAgain) {
    StackConfig config;
    config.tcp_timeout = GetParam().idle_timeout;
    FakeAdapter adapter(config);
    TcpClient client{adapter, kApp, kSite};
    auto stream = client.connect();
    into_time_wait(client, stream);
    GetParam().end(adapter, client, stream);
    stream.close();
    adapter.release();
    EXPECT_EQ(stack_detail::Core::instances(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stack, FreedBlocks,
    ::testing::Values(
        FreedBlock{"ClosedAfterTimeWaitExpired",
                   [](FakeAdapter&, TcpClient&, TcpStream& s) {
                       std::this_thread::sleep_for(kTimeWaitGone);
                       s.close();
                   }},
        FreedBlock{"ResetAfterTimeWaitExpired",
                   [](FakeAdapter&, TcpClient&, TcpStream& s) {
                       std::this_thread::sleep_for(kTimeWaitGone);
                       s.reset();
                   }},
        FreedBlock{"IdlePastTheTimeOutAfterTimeWaitExpired",
                   [](FakeAdapter&, TcpClient&, TcpStream&) { std::this_thread::sleep_for(kTimeWaitGone + 1500ms); },
                   1s},
        FreedBlock{"HeldWhileTheStackStopsAfterTimeWaitExpired",
                   [](FakeAdapter& a, TcpClient&, TcpStream&) {
                       std::this_thread::sleep_for(kTimeWaitGone);
                       a.release();
                   }},
        FreedBlock{"ClosedAfterANewAttemptTookOverTimeWait",
                   [](FakeAdapter& a, TcpClient& c, TcpStream& s) {
                       TcpClient again{a, c.from, c.to, c.seq + 100000};
                       auto next = again.connect();
                       s.close();
                       next.close();
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Timers that pass over quiet connections.

// The engine's fast timer looks at the connections only while one owes it
// work: a segment that comes after a quiet spell, and that the application
// does not read, is still acknowledged by that timer, and soon.
TEST(Stack, ASegmentAfterAQuietSpellIsAcknowledgedUnread) {
    FakeAdapter adapter;
    TcpClient client{adapter, kApp, kSite};
    auto stream = client.connect();
    std::this_thread::sleep_for(700ms);  // the fast timer runs with nothing due
    for (uint8_t round = 0; round < 2; ++round) {
        client.send(packet::kTcpAck | packet::kTcpPsh, pattern(100, round));
        auto ack = client.expect(packet::kTcpAck, 1000ms);
        ASSERT_TRUE(ack) << "round " << int(round);
        EXPECT_EQ(packet::parse(*ack)->tcp->ack, client.seq) << "round " << int(round);
        std::this_thread::sleep_for(700ms);
    }
}

// The engine's slow timer skips its walk while every connection is settled:
// whatever is sent after a quiet spell still has its timer. Bytes and a FIN
// that the application leaves unacknowledged are sent again, and bytes held
// back by a shut window are probed for.
TEST(Stack, WhatIsSentAfterAQuietSpellKeepsItsTimers) {
    struct Case {
        const char* name;
        uint16_t window;
        uint8_t flags;  // of the segment expected twice (or once, a probe)
        std::function<void(FakeAdapter&, TcpStream&)> send;
        int times;
    };
    const Bytes bytes = pattern(100);
    auto write = [&](FakeAdapter& a, TcpStream& s) {
        auto n = a.run(s.write_some(bytes));
        ASSERT_TRUE(n && *n == bytes.size());
    };
    const Case cases[] = {
        {"unacknowledged bytes", 65535, packet::kTcpAck, write, 2},
        {"unacknowledged FIN", 65535, packet::kTcpFin, [](FakeAdapter&, TcpStream& s) { ASSERT_TRUE(s.shutdown_write()); }, 2},
        {"bytes behind a shut window", 0, packet::kTcpAck, write, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAdapter adapter;
        TcpClient client{adapter, kApp, kSite};
        client.window = c.window;
        auto stream = client.connect();
        const uint32_t first = client.ack;
        std::this_thread::sleep_for(1200ms);  // slow walks that find nothing to do
        c.send(adapter, stream);
        for (int i = 0; i < c.times; ++i) {
            auto p = client.expect(c.flags, 5000ms);
            ASSERT_TRUE(p) << "segment " << i << " never came";
            EXPECT_EQ(packet::parse(*p)->tcp->seq, first) << "segment " << i;
        }
    }
}

// The idle sweep walks the connections only once the least recently active
// one could have been idle too long. A connection opened after a sweep found
// none, and one kept busy past several time-outs beside it, are each reset
// once idle for the time-out, and the busy one not before.
TEST(Stack, ConnectionsAreResetOnceIdleForTheTimeOutAndNotBefore) {
    StackConfig config;
    config.tcp_timeout = 1s;
    FakeAdapter adapter(config);
    std::this_thread::sleep_for(1200ms);  // a sweep with no connection
    TcpClient idle{adapter, kApp, kSite};
    auto idle_stream = idle.connect();
    TcpClient busy{adapter, with_port(kApp4, 43001), kSite};
    auto busy_stream = busy.connect();

    // Each read the application's side starts counts as activity.
    Bytes buffer(100);
    const auto busy_until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < busy_until) {
        auto r = adapter.run(busy_stream.read_some(buffer, std::chrono::steady_clock::now() + 200ms));
        ASSERT_FALSE(r) << "no bytes were sent";
        ASSERT_EQ(r.error().kind, ErrorKind::WouldBlock) << r.error().text;
    }
    EXPECT_TRUE(idle.expect(packet::kTcpRst, 0ms)) << "the idle connection outlived its time-out";
    EXPECT_FALSE(busy.expect(packet::kTcpRst, 0ms)) << "the busy connection was reset";
    EXPECT_TRUE(busy.expect(packet::kTcpRst, 2500ms)) << "the connection left idle was never reset";
}

// A port's listener goes once the port has been quiet for the idle time, but
// not while a handshake on it is under way: an attempt whose handshake takes
// longer than that still completes, and once the listener has gone, a new
// attempt on the port connects as the first one did.
TEST(Stack, AListenerOutlivesTheHandshakesOnItsPort) {
    StackConfig config;
    config.listener_idle = 1s;
    FakeAdapter adapter(config);
    TcpClient slow{adapter, kApp, kSite};
    slow.open();
    auto syn_ack = slow.expect(packet::kTcpSyn | packet::kTcpAck);
    ASSERT_TRUE(syn_ack);
    slow.ack = packet::parse(*syn_ack)->tcp->seq + 1;
    std::this_thread::sleep_for(2500ms);  // sweeps pass the idle time
    slow.send(packet::kTcpAck);
    auto accepted = adapter.accept(2000ms);
    ASSERT_TRUE(accepted && std::holds_alternative<TcpStream>(*accepted)) << "the handshake lost its listener";
    std::get<TcpStream>(*accepted).reset();
    ASSERT_TRUE(slow.expect(packet::kTcpRst));

    std::this_thread::sleep_for(2500ms);  // the listener goes
    TcpClient later{adapter, with_port(kApp4, 43002), kSite};
    EXPECT_NO_THROW(later.connect());
}

// A block in TIME-WAIT holds its port: a port's new listener could not be
// bound beside it, and attempts on the port would be reset until the block
// goes. So the listener stays while the block lasts. The application keeps
// the block in TIME-WAIT past the listener's idle time by sending its FIN
// again (each one restarts the wait).
TEST(Stack, ABlockInTimeWaitKeepsItsPortsListener) {
    StackConfig config;
    config.listener_idle = 1s;
    FakeAdapter adapter(config);
    TcpClient first{adapter, kApp, kSite};
    auto stream = first.connect();
    into_time_wait(first, stream);
    for (int i = 0; i < 12; ++i) {  // sweeps pass the idle time
        std::this_thread::sleep_for(250ms);
        first.seq -= 1;
        first.send(packet::kTcpFin | packet::kTcpAck);
        ASSERT_TRUE(first.expect(packet::kTcpAck)) << "FIN " << i << " went unanswered";
    }

    TcpClient next{adapter, with_port(kApp4, 43003), kSite};
    next.open();
    auto answer = next.expect(0);
    ASSERT_TRUE(answer) << "the attempt went unanswered";
    EXPECT_EQ(packet::parse(*answer)->tcp->flags & (packet::kTcpSyn | packet::kTcpRst), packet::kTcpSyn)
        << "the attempt was not accepted";
}

// ---------------------------------------------------------------------------
// TCP toward the application.

// While the application's window is shut, one-byte writes pile up in one
// segment of hundreds of buffer pieces; once the window opens, the segment
// reaches the device whole.
TEST(Stack, ALongChainOfSmallWritesReachesTheApplicationWhole) {
    FakeAdapter adapter;
    TcpClient client{adapter, kApp, kSite};
    client.window = 0;
    auto stream = client.connect();
    const Bytes sent = pattern(400);
    for (uint8_t b : sent) {
        auto n = adapter.run(stream.write_some({&b, 1}));
        ASSERT_TRUE(n && *n == 1);
    }
    std::this_thread::sleep_for(300ms);  // every write is in the engine
    client.window = 65535;
    client.send(packet::kTcpAck);

    Bytes got;
    while (got.size() < sent.size()) {
        auto p = client.expect(packet::kTcpAck);
        ASSERT_TRUE(p) << "after " << got.size() << " bytes";
        auto parsed = packet::parse(*p);
        ASSERT_TRUE(parsed && parsed->tcp);
        ASSERT_EQ(parsed->total_length, p->size()) << "the packet was cut";
        got.insert(got.end(), p->begin() + static_cast<ptrdiff_t>(parsed->tcp->payload_offset), p->end());
        client.send(packet::kTcpAck);
    }
    EXPECT_EQ(got, sent);
}

// Connections that share an address and port with others (one application
// port toward several sites, both IP versions) each get their own bytes, while
// the engine's connection table grows for hundreds of them and after it has
// shrunk again as most of them went away.
TEST(Stack, SegmentsFindTheirConnectionAmongHundredsSharingPorts) {
    FakeAdapter adapter;
    const SocketAddr sites[] = {kSite, with_port(kSite4, 443), with_port(kSite6, 443)};
    std::vector<std::unique_ptr<TcpClient>> clients;
    std::vector<TcpStream> streams;
    for (uint16_t port = 42000; port < 42100; ++port) {
        for (const auto& site : sites) {
            auto from = with_port(site.is_ipv6() ? kApp6 : kApp, port);
            clients.push_back(std::make_unique<TcpClient>(TcpClient{adapter, from, site}));
            streams.push_back(clients.back()->connect());
        }
    }
    auto arrives_whole = [&](size_t i, uint8_t seed) {
        const Bytes sent = pattern(100 + i % 50, seed);
        clients[i]->send(packet::kTcpAck | packet::kTcpPsh, sent);
        Bytes got(sent.size());
        for (size_t n = 0; n < got.size();) {
            auto r = adapter.run(streams[i].read_some(std::span(got).subspan(n), std::chrono::steady_clock::now() + 2s));
            if (!r || *r == 0) return ::testing::AssertionFailure() << "connection " << i << ": read ended";
            n += *r;
        }
        if (got != sent) return ::testing::AssertionFailure() << "connection " << i << ": other bytes";
        return ::testing::AssertionSuccess();
    };
    for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(arrives_whole(i, 1));

    // All but every thirtieth reset, one at a time (the device's queue is
    // not filled): their blocks are freed at once.
    for (size_t i = 0; i < streams.size(); ++i) {
        if (i % 30 == 0) continue;
        streams[i].reset();
        ASSERT_TRUE(clients[i]->expect(packet::kTcpRst)) << "connection " << i;
    }
    for (size_t i = 0; i < clients.size(); i += 30) EXPECT_TRUE(arrives_whole(i, 2));
}

// Stacks run side by side, each on an engine of its own: as many as there
// are engines, each relaying its own connection while the others hold
// theirs; one more is refused with a clear error, and an engine handed back
// by a released stack serves the next one.
TEST(Stack, EnginesRunSideBySideUpToTheirNumber) {
    const size_t engines = Stack::max_packet_tasks();
    ASSERT_GE(engines, 2u) << "the program links several engines";
    std::vector<std::unique_ptr<FakeAdapter>> adapters;
    std::vector<std::unique_ptr<TcpClient>> clients;
    std::vector<TcpStream> streams;
    for (size_t i = 0; i < engines; ++i) {
        adapters.push_back(std::make_unique<FakeAdapter>());
        clients.push_back(std::make_unique<TcpClient>(TcpClient{*adapters[i], kApp, kSite}));
        streams.push_back(clients[i]->connect());
    }
    auto relays = [&](size_t i) {
        const Bytes sent = pattern(300, static_cast<uint8_t>(i));
        clients[i]->send(packet::kTcpAck | packet::kTcpPsh, sent);
        Bytes got(sent.size());
        for (size_t n = 0; n < got.size();) {
            auto r = adapters[i]->run(streams[i].read_some(std::span(got).subspan(n), std::chrono::steady_clock::now() + 2s));
            if (!r || *r == 0) return ::testing::AssertionFailure() << "stack " << i << ": read ended";
            n += *r;
        }
        if (got != sent) return ::testing::AssertionFailure() << "stack " << i << ": other bytes";
        return ::testing::AssertionSuccess();
    };
    for (size_t i = 0; i < engines; ++i) EXPECT_TRUE(relays(i));

    try {
        FakeAdapter one_more;
        ADD_FAILURE() << "a stack started with every engine taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("packet engines is already running"), std::string::npos) << e.what();
    }

    streams[0].close();
    adapters[0]->release();
    FakeAdapter next;
    TcpClient client{next, kApp, kSite};
    auto stream = client.connect();
    clients[0] = std::make_unique<TcpClient>(client);
    streams[0] = std::move(stream);
    adapters[0].reset();
    // The handed-back engine starts clean: the connection of the same
    // addresses that it held before is a new one.
    const Bytes sent = pattern(200, 9);
    client.send(packet::kTcpAck | packet::kTcpPsh, sent);
    Bytes got(sent.size());
    for (size_t n = 0; n < got.size();) {
        auto r = next.run(streams[0].read_some(std::span(got).subspan(n), std::chrono::steady_clock::now() + 2s));
        ASSERT_TRUE(r && *r > 0);
        n += *r;
    }
    EXPECT_EQ(got, sent);
    for (size_t i = 1; i < engines; ++i) EXPECT_TRUE(relays(i));
}

// Bytes toward an application are sent from the stream's own buffers, which
// the stack keeps until the application acknowledges them: a connection
// closed with bytes unacknowledged sends them again, whole, after its close,
// while other connections take and fill buffers meanwhile.
TEST(Stack, BytesUnacknowledgedAtCloseAreSentAgainIntact) {
    FakeAdapter adapter;
    TcpClient client{adapter, kApp, kSite};
    auto stream = client.connect();
    const Bytes sent = pattern(40000, 3);
    auto n = adapter.run(stream.write_some(sent));
    ASSERT_TRUE(n && *n == sent.size());

    // The bytes arrive and are left unacknowledged; then the stream closes.
    const uint32_t first = client.ack;
    Bytes got;
    while (got.size() < sent.size()) {
        auto p = client.expect(packet::kTcpAck);
        ASSERT_TRUE(p) << "after " << got.size() << " bytes";
        auto parsed = packet::parse(*p);
        got.insert(got.end(), p->begin() + static_cast<ptrdiff_t>(parsed->tcp->payload_offset), p->end());
    }
    ASSERT_EQ(got, sent);
    stream.close();

    // Other connections fill buffers of the same pool meanwhile.
    for (uint16_t i = 0; i < 4; ++i) {
        TcpClient other{adapter, with_port(kApp, 43000 + i), kSite};
        auto s = other.connect();
        const Bytes filler = pattern(40000, static_cast<uint8_t>(100 + i));
        auto w = adapter.run(s.write_some(filler));
        ASSERT_TRUE(w && *w == filler.size());
        for (size_t m = 0; m < filler.size();) {
            auto p = other.expect(packet::kTcpAck);
            ASSERT_TRUE(p);
            m += packet::parse(*p)->tcp->payload_length;
            other.send(packet::kTcpAck);
        }
        s.close();
    }

    // The engine sends the unacknowledged bytes again, from the start.
    Bytes again;
    client.ack = first;
    while (again.size() < sent.size()) {
        auto p = adapter.receive_where(
            [&](const packet::Parsed& q) {
                return q.tcp && q.tcp->destination_port == client.from.port && q.tcp->payload_length > 0 &&
                       q.tcp->seq == first + static_cast<uint32_t>(again.size());
            },
            std::chrono::milliseconds(8000));
        ASSERT_TRUE(p) << "sent again: " << again.size() << " bytes";
        auto parsed = packet::parse(*p);
        again.insert(again.end(), p->begin() + static_cast<ptrdiff_t>(parsed->tcp->payload_offset), p->end());
    }
    EXPECT_EQ(again, sent);
    client.ack = first + static_cast<uint32_t>(sent.size());
    client.send(packet::kTcpAck);
    adapter.release();
}

// Attempts that never complete their handshake displace the oldest of them
// beyond the bound, which is reset; the newest still completes.
TEST(Stack, HalfOpenConnectionsBeyondTheBoundResetTheOldest) {
    StackConfig config;
    config.max_half_open = 8;
    FakeAdapter adapter(config);
    std::vector<TcpClient> clients;
    for (uint16_t i = 0; i < 12; ++i) clients.push_back({adapter, with_port(kApp, 41000 + i), kSite});
    for (auto& c : clients) c.open();

    std::map<uint16_t, uint8_t> flags;  // by the application's port: every flag seen
    std::map<uint16_t, uint32_t> isn;
    while (auto p = adapter.receive(500ms)) {
        auto parsed = packet::parse(*p);
        if (!parsed || !parsed->tcp) continue;
        flags[parsed->tcp->destination_port] |= parsed->tcp->flags;
        if (parsed->tcp->flags & packet::kTcpSyn) isn[parsed->tcp->destination_port] = parsed->tcp->seq;
    }
    for (uint16_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(flags[41000 + i] & packet::kTcpSyn);
        EXPECT_EQ(static_cast<bool>(flags[41000 + i] & packet::kTcpRst), i < 4);
    }

    auto& newest = clients.back();
    newest.ack = isn[newest.from.port] + 1;
    newest.send(packet::kTcpAck);
    auto accepted = adapter.accept();
    ASSERT_TRUE(accepted);
    auto* stream = std::get_if<TcpStream>(&*accepted);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->source(), newest.from);
}

// ---------------------------------------------------------------------------
// UDP.

struct Datagram {
    const char* what;
    SocketAddr app;
    SocketAddr site;
    size_t size;
};

const Datagram kDatagrams[] = {
    {"IPv4 empty", kApp, with_port(kSite, 123), 0},
    {"IPv4 one byte", kApp, with_port(kSite, 123), 1},
    {"IPv4 filling the MTU", kApp, with_port(kSite, 123), 1472},
    {"IPv4 one byte over the MTU", kApp, with_port(kSite, 123), 1473},
    {"IPv4 4000 bytes", kApp, with_port(kSite, 123), 4000},
    {"IPv4 largest", kApp, with_port(kSite, 123), 65507},
    {"IPv6 empty", kApp6, kSite6, 0},
    {"IPv6 filling the MTU", kApp6, kSite6, 1452},
    {"IPv6 one byte over the MTU", kApp6, kSite6, 1453},
    {"IPv6 4000 bytes", kApp6, kSite6, 4000},
    {"IPv6 largest", kApp6, kSite6, 65527},
};

// An application's datagram as its kernel hands it to a device of MTU 1500.
void send_datagram(FakeAdapter& adapter, const Datagram& d, const Bytes& payload, uint32_t id) {
    auto packet = qmtest::packets::udp(d.app, d.site, payload);
    if (packet.size() <= 1500) {
        adapter.send(packet);
        return;
    }
    auto pieces = qmtest::packets::fragments(packet, 1500, id);
    // Out of order, as nothing promises otherwise.
    std::reverse(pieces.begin(), pieces.end());
    for (const auto& f : pieces) adapter.send(f);
}

// The datagram the stack sent toward the application, put together from its
// packets (none of them above the MTU).
std::optional<Bytes> receive_datagram(FakeAdapter& adapter, const Datagram& d) {
    Bytes whole;
    size_t received = 0, total = SIZE_MAX;
    while (received < total) {
        auto p = adapter.receive();
        if (!p) return std::nullopt;
        EXPECT_LE(p->size(), 1500u);
        auto parsed = packet::parse(*p);
        if (!parsed || parsed->source != d.site.ip) return std::nullopt;
        if (!parsed->fragment) return parsed->udp ? std::optional(Bytes(p->begin() + static_cast<ptrdiff_t>(parsed->udp->payload_offset), p->end())) : std::nullopt;
        const auto& piece = parsed->piece;
        const size_t n = parsed->total_length - piece.data_offset;
        if (whole.size() < piece.offset + n) whole.resize(piece.offset + n);
        std::copy(p->begin() + static_cast<ptrdiff_t>(piece.data_offset), p->end(), whole.begin() + static_cast<ptrdiff_t>(piece.offset));
        received += n;
        if (!piece.more) total = piece.offset + n;
    }
    if (whole.size() < 8) return std::nullopt;
    // The checksum covers the pseudo-header, the UDP header and the payload.
    EXPECT_EQ(packet::transport_checksum(d.site.ip, d.app.ip, packet::kProtoUdp, whole), 0) << d.what;
    return Bytes(whole.begin() + 8, whole.end());
}

TEST(Stack, DatagramsTravelWholeBothWays) {
    for (const auto& d : kDatagrams) {
        SCOPED_TRACE(d.what);
        FakeAdapter adapter;
        const auto up = pattern(d.size, 1), down = pattern(d.size, 2);
        send_datagram(adapter, d, up, 77);
        auto accepted = adapter.accept(2000ms);
        ASSERT_TRUE(accepted);
        auto* stream = std::get_if<UdpStream>(&*accepted);
        ASSERT_TRUE(stream);
        auto got = adapter.run(stream->recv());
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ(**got, up);

        ASSERT_TRUE(stream->send(down));
        auto back = receive_datagram(adapter, d);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, down);

        // The flow goes on after an empty datagram: the next one comes on the same stream.
        send_datagram(adapter, d, pattern(3, 3), 78);
        auto next = adapter.run(stream->recv());
        ASSERT_TRUE(next && next->has_value());
        EXPECT_EQ(**next, pattern(3, 3));
        EXPECT_FALSE(adapter.accept(100ms));
    }
}

// Pieces that cannot make a datagram make nothing, and the stack goes on.
TEST(Stack, BrokenFragmentsAreDropped) {
    FakeAdapter adapter;
    const Datagram d{"IPv4", kApp, with_port(kSite, 123), 4000};
    auto pieces = qmtest::packets::fragments(qmtest::packets::udp(d.app, d.site, pattern(4000)), 1500, 9);
    ASSERT_EQ(pieces.size(), 3u);
    adapter.send(pieces[0]);
    adapter.send(pieces[2]);  // the middle never comes
    adapter.send(pieces[0]);  // a piece twice gives the datagram up
    EXPECT_FALSE(adapter.accept(200ms));
    send_datagram(adapter, d, pattern(10), 10);
    EXPECT_TRUE(adapter.accept(2000ms));
}

// Multicast and broadcast are for the local link: no stream, nothing relayed.
TEST(Stack, MulticastAndBroadcastAreNotRelayed) {
    FakeAdapter adapter;
    const SocketAddr kept[] = {
        *parse_socket_addr("224.0.0.251:5353"), *parse_socket_addr("239.255.255.250:1900"),
        *parse_socket_addr("255.255.255.255:67"), *parse_socket_addr("[ff02::fb]:5353"),
        *parse_socket_addr("[ff05::c]:1900"),
    };
    for (const auto& to : kept) {
        adapter.send(qmtest::packets::udp(to.ip.is_v4() ? kApp : kApp6, to, pattern(20)));
    }
    EXPECT_FALSE(adapter.accept(300ms));
    adapter.send(qmtest::packets::udp(kApp, with_port(kSite, 53), pattern(20)));
    EXPECT_TRUE(adapter.accept(2000ms));
}

// ---------------------------------------------------------------------------
// Diagnostics.

// The engine's diagnostics reach the log (standard error in headless mode),
// never standard output, where the status lines go.
TEST(Stack, EngineDiagnosticsGoToTheLog) {
    qmtest::LogRecords records(log::Level::Trace, "quillmarrow_lib::engine::stack");
    LWIP_PLATFORM_DIAG(("tcp_write: %s (%d)\n", "invalid pcb", 5));
    EXPECT_EQ(records.lines(), std::vector<std::string>{"WARN packet engine: tcp_write: invalid pcb (5)"});
}

// ---------------------------------------------------------------------------
// Stopping.

// Streams released after the stop (and one never taken) leave nothing
// behind: no command waits for a packet task that is gone.
TEST(Stack, AStopFreesEverythingWhateverTheStreamsStillHold) {
    {
        FakeAdapter adapter;
        TcpClient client{adapter, kApp, kSite};
        auto tcp = client.connect();
        adapter.send(qmtest::packets::udp(kApp, with_port(kSite, 53), pattern(20)));
        auto udp = adapter.accept();
        ASSERT_TRUE(udp && std::holds_alternative<UdpStream>(*udp));
        adapter.send(qmtest::packets::udp(with_port(kApp, 40001), with_port(kSite, 53), pattern(20)));
        std::this_thread::sleep_for(100ms);  // the second stream waits in the queue
        adapter.release();
        tcp.close();
        udp.reset();
    }
    EXPECT_EQ(stack_detail::Core::instances(), 0u);
}

}  // namespace

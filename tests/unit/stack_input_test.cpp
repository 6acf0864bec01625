// Segments an application can send that once ended the program or made the
// TCP/IP engine read past them, fed through the stack's whole input path on
// the test's thread (as the fuzz target feeds them): a segment half the
// sequence space away from what the engine expects, in every state that takes
// data, and options cut short at the end of the header. Each must leave the
// connection as it was. A read past the packet shows only under the address
// sanitizer: the sanitizer build runs these tests on their own
// (qm_input_tests, see scripts/test.sh).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/packet.hpp"
#include "support/open_engine.hpp"

namespace {

using namespace qm;
using namespace qm::engine;
using namespace qmtest::packets;
using qmtest::OpenEngine;

constexpr uint32_t kHalfTheSpace = 0x80000000;

// One application connection, driven by hand on an engine open on the test's
// thread: every reply of the stack has been written once send returns.
struct Conn {
    OpenEngine& engine;
    SocketAddr app = kApp4;
    SocketAddr site = with_port(kSite4, 80);
    uint32_t seq = 1000;  // the next sequence number the application sends
    uint32_t ack = 0;     // the next one it expects from the stack

    void send(uint8_t flags, Bytes payload = {}, uint32_t seq_offset = 0, Bytes options = {}) {
        engine.send(tcp({app, site, seq + seq_offset, ack, flags, 65535, std::move(payload), std::move(options)}));
    }
    // The stack's segments to this connection since the last call.
    std::vector<packet::Tcp> replies() {
        std::vector<packet::Tcp> out;
        while (auto p = engine.receive()) {
            auto parsed = packet::parse(*p);
            if (parsed && parsed->tcp && parsed->tcp->destination_port == app.port) out.push_back(*parsed->tcp);
        }
        return out;
    }
    std::optional<TcpStream> handshake() {
        send(packet::kTcpSyn);
        auto r = replies();
        if (r.size() != 1 || r[0].flags != (packet::kTcpSyn | packet::kTcpAck) || r[0].ack != seq + 1) return {};
        seq += 1;
        ack = r[0].seq + 1;
        send(packet::kTcpAck);
        return engine.accept();
    }
    // Bytes in order: acknowledged at once from the second segment on.
    void send_bytes(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            send(packet::kTcpAck | packet::kTcpPsh, Bytes(1, static_cast<uint8_t>('a' + i)));
            seq += 1;
        }
    }
};

// A connection brought into the state the case is about; the stream, when
// the state comes after the handshake.
struct State {
    const char* name;
    std::function<std::optional<TcpStream>(OpenEngine&, Conn&)> enter;
};

std::optional<TcpStream> established(OpenEngine&, Conn& c) {
    auto stream = c.handshake();
    c.replies();
    return stream;
}

// The stack has sent its FIN and the application has not acknowledged it.
std::optional<TcpStream> fin_wait_1(OpenEngine& e, Conn& c) {
    auto stream = c.handshake();
    if (!stream || !stream->shutdown_write()) return {};
    e.send({});  // takes the stream's command
    auto r = c.replies();
    if (r.size() != 1 || !(r[0].flags & packet::kTcpFin)) return {};
    return stream;
}

// ... and the application has acknowledged it.
std::optional<TcpStream> fin_wait_2(OpenEngine& e, Conn& c) {
    auto stream = fin_wait_1(e, c);
    c.ack += 1;
    if (stream) c.send(packet::kTcpAck);
    c.replies();
    return stream;
}

struct Segment {
    const char* name;
    uint8_t flags;
    size_t bytes;
};

// One unit of sequence space (a byte, or a FIN) at rcv_nxt + 2^31 was taken
// as overlapping rcv_nxt; the engine's assertion then ended the process.
// Now it is outside the window: acknowledged with what the stack expects,
// and the connection goes on.
TEST(StackInput, OneUnitHalfTheSpaceAheadLeavesTheConnectionAsItWas) {
    const State states[] = {
        {"ESTABLISHED", established},
        {"FIN-WAIT-1", fin_wait_1},
        {"FIN-WAIT-2", fin_wait_2},
    };
    const Segment segments[] = {
        {"one byte", packet::kTcpAck | packet::kTcpPsh, 1},
        {"a FIN", packet::kTcpAck | packet::kTcpFin, 0},
    };
    for (const auto& state : states) {
        for (const auto& segment : segments) {
            SCOPED_TRACE(std::string(segment.name) + " in " + state.name);
            OpenEngine engine;
            Conn conn{engine};
            auto stream = state.enter(engine, conn);
            ASSERT_TRUE(stream) << "the connection never reached the state";

            conn.send(segment.flags, Bytes(segment.bytes, 'x'), kHalfTheSpace);
            auto r = conn.replies();
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].flags, packet::kTcpAck);
            EXPECT_EQ(r[0].ack, conn.seq) << "the segment was taken";

            conn.send_bytes(2);
            r = conn.replies();
            ASSERT_EQ(r.size(), 1u) << "the bytes in order were not acknowledged";
            EXPECT_EQ(r[0].ack, conn.seq);
        }
    }
}

// The same byte on the ACK that completes the handshake (the engine takes
// its data in SYN-RCVD, before the stream exists).
TEST(StackInput, OneByteHalfTheSpaceAheadOnTheHandshakesAckIsNotTaken) {
    OpenEngine engine;
    Conn conn{engine};
    conn.send(packet::kTcpSyn);
    auto r = conn.replies();
    ASSERT_EQ(r.size(), 1u);
    conn.seq += 1;
    conn.ack = r[0].seq + 1;

    conn.send(packet::kTcpAck | packet::kTcpPsh, Bytes(1, 'x'), kHalfTheSpace);
    r = conn.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ack, conn.seq) << "the byte was taken";
    auto stream = engine.accept();
    ASSERT_TRUE(stream) << "the handshake did not complete";

    conn.send_bytes(2);
    r = conn.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ack, conn.seq);
}

// A segment that starts inside the receive window and ends past it, queued
// out of order: once the bytes before it come, it is taken only up to the
// window's end (the engine asserted that it fit, and ended the process).
TEST(StackInput, AnOutOfOrderSegmentPastTheWindowIsTakenUpToItsEnd) {
    OpenEngine engine;
    Conn conn{engine};
    auto stream = conn.handshake();  // no window scaling: 65535 bytes
    ASSERT_TRUE(stream);
    conn.send(packet::kTcpAck | packet::kTcpPsh, Bytes(1000, 'a'));  // left unread
    conn.seq += 1000;
    const uint32_t window_end = conn.seq + 65535 - 1000;
    conn.replies();

    conn.send(packet::kTcpAck | packet::kTcpPsh, Bytes(window_end - conn.seq, 'c'), 1);
    auto r = conn.replies();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().ack, conn.seq) << "the segment after a gap was taken as in order";

    // The byte that fills the gap, and one more that finds the window shut
    // and is answered at once with what was taken.
    conn.send(packet::kTcpAck | packet::kTcpPsh, Bytes(1, 'b'));
    conn.send(packet::kTcpAck | packet::kTcpPsh, Bytes(1, 'd'), window_end - conn.seq);
    r = conn.replies();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().ack, window_end);
}

// The last byte of the options is the kind of an option that has a length
// byte, which would be the byte after the header (in a SYN, after the
// packet). The options end there; the connection is accepted as usual.
TEST(StackInput, AnOptionKindAtTheEndOfTheHeaderEndsTheOptions) {
    struct Case {
        const char* name;
        SocketAddr app;
        SocketAddr site;
        Bytes options;
    };
    // Packets whose length is a multiple of 8: the engine's copy of a
    // packet is rounded up to 8 bytes, so only at such a length is the byte
    // after the packet outside the copy, where the sanitizer sees a read.
    const Case cases[] = {
        {"MSS, NOPs and a window scale's kind", kApp4, with_port(kSite4, 80), {2, 4, 5, 0xb4, 1, 1, 1, 3}},
        {"NOPs and an MSS's kind", kApp4, with_port(kSite4, 80), {1, 1, 1, 1, 1, 1, 1, 2}},
        {"NOPs and an unknown kind", kApp4, with_port(kSite4, 80), {1, 1, 1, 1, 1, 1, 1, 0xfe}},
        {"IPv6: NOPs and a window scale's kind", kApp6, with_port(kSite6, 80), {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenEngine engine;
        Conn conn{engine, c.app, c.site};
        conn.send(packet::kTcpSyn, {}, 0, c.options);
        auto r = conn.replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].flags, packet::kTcpSyn | packet::kTcpAck);
        EXPECT_EQ(r[0].ack, conn.seq + 1);
    }
}

}  // namespace

// Putting an application's fragments back together: what makes a whole
// packet, and every sequence of pieces that must make nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/stack/reassembly.hpp"
#include "support/packets.hpp"

namespace {

using namespace qm;
using namespace qm::engine;
using namespace qmtest::packets;
using stack_detail::Reassembly;


Bytes datagram(bool v4, size_t size, uint8_t seed = 0) {
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 31 + seed);
    return v4 ? qmtest::packets::udp(kApp4, kSite4, payload) : qmtest::packets::udp(kApp6, kSite6, payload);
}

// An IPv4 fragment of `whole` carrying `length` bytes of its fragmentable part from `offset`.
Bytes piece4(const Bytes& whole, size_t offset, size_t length, bool more, uint16_t id = 7) {
    Bytes f(whole.begin(), whole.begin() + 20);
    for (size_t i = offset; i < offset + length; ++i) f.push_back(20 + i < whole.size() ? whole[20 + i] : 0);
    put16(&f[2], static_cast<uint16_t>(f.size()));
    put16(&f[4], id);
    put16(&f[6], static_cast<uint16_t>(offset / 8 | (more ? 0x2000 : 0)));
    return f;
}

// An IPv6 fragment of `whole` likewise: a fragment header after the fixed one.
Bytes piece6(const Bytes& whole, size_t offset, size_t length, bool more, uint32_t id = 7) {
    Bytes f(whole.begin(), whole.begin() + 40);
    f[6] = 44;
    put16(&f[4], static_cast<uint16_t>(8 + length));
    const Bytes header{whole[6], 0, 0, 0, 0, 0, 0, 0};
    f.insert(f.end(), header.begin(), header.end());
    put16(&f[42], static_cast<uint16_t>(offset | (more ? 1 : 0)));
    put32(&f[44], id);
    for (size_t i = offset; i < offset + length; ++i) f.push_back(40 + i < whole.size() ? whole[40 + i] : 0);
    return f;
}

Bytes piece(bool v4, const Bytes& whole, size_t offset, size_t length, bool more, uint32_t id = 7) {
    return v4 ? piece4(whole, offset, length, more, static_cast<uint16_t>(id)) : piece6(whole, offset, length, more, id);
}

// A whole packet as it comes out: a valid header of the packet's length
// (IPv4 keeps the pieces' identification), then the fragmentable part.
void expect_whole(const Bytes& got, const Bytes& sent) {
    auto parsed = packet::parse(got);
    ASSERT_TRUE(parsed && parsed->udp && !parsed->fragment);
    EXPECT_EQ(parsed->total_length, got.size());
    const size_t header = (got[0] >> 4) == 4 ? 20 : 40;
    if (header == 20) {
        EXPECT_EQ(packet::finish(packet::sum(std::span(got).first(20))), 0);
    }
    EXPECT_EQ(Bytes(got.begin() + header, got.end()), Bytes(sent.begin() + header, sent.end()));
}

// Feeds the pieces at the given times (ms); the whole packets that came out.
std::vector<Bytes> feed(Reassembly& r, const std::vector<Bytes>& pieces, const std::vector<int64_t>& at = {}) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        auto parsed = packet::parse(pieces[i]);
        EXPECT_TRUE(parsed && parsed->fragment) << i;
        if (!parsed) continue;
        if (auto whole = r.add(pieces[i], *parsed, i < at.size() ? at[i] : 0)) out.emplace_back(whole->begin(), whole->end());
    }
    return out;
}

TEST(Reassembly, PiecesInAnyOrderMakeThePacket) {
    for (bool v4 : {true, false}) {
        for (size_t size : {1473u, 4000u, 65507u}) {
            SCOPED_TRACE(std::string(v4 ? "IPv4 " : "IPv6 ") + std::to_string(size));
            const Bytes whole = datagram(v4, size);
            auto pieces = qmtest::packets::fragments(whole, 1500, 99);
            for (int order = 0; order < 3; ++order) {
                if (order == 1) std::reverse(pieces.begin(), pieces.end());
                if (order == 2) std::rotate(pieces.begin(), pieces.begin() + 1, pieces.end());
                Reassembly r;
                auto out = feed(r, pieces);
                ASSERT_EQ(out.size(), 1u);
                expect_whole(out[0], whole);
                EXPECT_EQ(r.pending(), 0u);
            }
        }
    }
}

TEST(Reassembly, PiecesThatCannotMakeAPacketMakeNothing) {
    const Bytes whole = datagram(true, 4000);
    const auto pieces = qmtest::packets::fragments(whole, 1500, 7);
    ASSERT_EQ(pieces.size(), 3u);
    const auto& [a, b, c] = std::tie(pieces[0], pieces[1], pieces[2]);
    struct Case {
        const char* what;
        std::vector<Bytes> pieces;
        std::vector<int64_t> at = {};
    } cases[] = {
        {"a piece missing", {a, c}},
        {"a piece twice", {a, a, b, c}},
        {"overlapping pieces", {a, piece4(whole, 1472, 16, true), b, c}},
        {"a middle piece not a multiple of 8", {a, piece4(whole, 1480, 1477, true), c}},
        {"an empty middle piece", {a, piece4(whole, 1480, 0, true), b, c}},
        {"two different ends", {a, c, piece4(whole, 4008, 8, false), b}},
        {"a piece past the known end", {c, a, piece4(whole, 4008, 8, true), b}},
        {"past the largest IPv4 packet", {piece4(whole, 0, 1480, true), piece4(whole, 65512, 8, false)}},
        {"the rest after the time-out", {a, b, c}, {0, Reassembly::kTimeoutMs, Reassembly::kTimeoutMs}},
        {"another identification", {a, b, piece4(whole, 2960, 1048, false, 8)}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Reassembly r;
        EXPECT_TRUE(feed(r, k.pieces, k.at).empty());
    }
}

// Pieces whose byte count matches the end while a hole remains: the hole
// must not be filled with whatever an earlier packet left in the buffers.
TEST(Reassembly, APacketWithAHoleIsGivenUp) {
    struct Span {
        size_t offset;
        size_t length;
        bool more;
    };
    // The fragmentable part is 1216 bytes (a UDP header and 1208 bytes).
    const struct Case {
        const char* what;
        std::vector<Span> pieces;
    } cases[] = {
        {"a piece beyond the end came before the end", {{0, 16, true}, {1216, 1192, true}, {1208, 8, false}}},
        {"the piece beyond the end came first", {{1216, 1192, true}, {0, 16, true}, {1208, 8, false}}},
        {"two pieces, the end below the first", {{1216, 1200, true}, {1200, 16, false}}},
        {"an empty end below a piece in", {{0, 1200, true}, {1208, 16, true}, {1216, 0, false}}},
    };
    for (bool v4 : {true, false}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(v4 ? "IPv4: " : "IPv6: ") + k.what);
            Reassembly r;
            // Another application's datagram goes through first and leaves its bytes behind.
            const Bytes victim = datagram(v4, 4000, 5);
            auto out = feed(r, qmtest::packets::fragments(victim, 1500, 99));
            ASSERT_EQ(out.size(), 1u);
            expect_whole(out[0], victim);

            const Bytes attacker = datagram(v4, 1208, 9);
            std::vector<Bytes> pieces;
            for (const auto& p : k.pieces) pieces.push_back(piece(v4, attacker, p.offset, p.length, p.more));
            EXPECT_TRUE(feed(r, pieces).empty());
            EXPECT_EQ(r.pending(), 0u);
        }
    }
}

// First pieces of packets that never complete, beyond what the pool holds.
struct Flood {
    explicit Flood(bool v4) : template_(qmtest::packets::fragments(datagram(v4, 3000, 77), 1500, 0)[0]), v4_(v4) {}

    void send(Reassembly& r, size_t count, int64_t now_ms) {
        for (size_t i = 0; i < count; ++i, ++id_) {
            // Identifications apart from the normal sender's, wrapping long
            // after the pieces that used them gave way.
            const uint32_t id = 0x1000 + id_ % 0xe000;
            if (v4_) {
                put16(&template_[4], static_cast<uint16_t>(id));
            } else {
                put32(&template_[44], id);
            }
            auto parsed = packet::parse(template_);
            ASSERT_TRUE(parsed && parsed->fragment);
            ASSERT_FALSE(r.add(template_, *parsed, now_ms));
        }
    }

    Bytes template_;
    bool v4_;
    size_t id_ = 0;
};

TEST(Reassembly, DatagramsGetThroughAFloodOfFirstPieces) {
    for (bool v4 : {true, false}) {
        SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
        Reassembly r;
        Flood flood(v4);
        flood.send(r, Reassembly::kSlots * 2, 0);
        // Between two pieces of a datagram more first pieces arrive than
        // an engine with a few slots keeps, far fewer than the pool holds.
        constexpr size_t kBetween = 200;
        size_t whole = 0;
        for (uint32_t id = 0; id < 200; ++id) {
            const Bytes sent = datagram(v4, 4000, static_cast<uint8_t>(id));
            const int64_t now = 1 + id;
            for (const auto& p : qmtest::packets::fragments(sent, 1500, id)) {
                flood.send(r, kBetween, now);
                auto parsed = packet::parse(p);
                ASSERT_TRUE(parsed && parsed->fragment);
                if (auto out = r.add(p, *parsed, now)) {
                    expect_whole(Bytes(out->begin(), out->end()), sent);
                    ++whole;
                }
            }
            ASSERT_LE(r.pending(), Reassembly::kSlots);
        }
        EXPECT_EQ(whole, 200u);
    }
}

TEST(Reassembly, PacketsWithOnePieceGiveWayFirstOldestFirst) {
    Reassembly r;
    auto pieces_of = [](uint32_t id) {
        return qmtest::packets::fragments(datagram(true, 3000, static_cast<uint8_t>(id)), 1500, id);
    };
    // A packet with two pieces in (two blocks), then one more first piece
    // (a block each) than there are slots: the three oldest cannot stay.
    const uint32_t filling = 50000;
    feed(r, {pieces_of(filling)[0], pieces_of(filling)[1]});
    for (uint32_t id = 0; id <= Reassembly::kSlots; ++id) feed(r, {pieces_of(id)[0]}, {1 + id});
    EXPECT_EQ(r.pending(), Reassembly::kBlocks - 1);
    // The filling packet stayed, though it began before them all.
    auto out = feed(r, {pieces_of(filling)[2]}, {3000});
    ASSERT_EQ(out.size(), 1u);
    expect_whole(out[0], datagram(true, 3000, static_cast<uint8_t>(filling)));
    for (uint32_t id = 3; id <= Reassembly::kSlots; id += 97) {
        auto rest = feed(r, {pieces_of(id)[2], pieces_of(id)[1]}, {3000, 3000});
        ASSERT_EQ(rest.size(), 1u) << id;
        expect_whole(rest[0], datagram(true, 3000, static_cast<uint8_t>(id)));
    }
    for (uint32_t id = 0; id <= 2; ++id) {
        EXPECT_TRUE(feed(r, {pieces_of(id)[1], pieces_of(id)[2]}, {3000, 3000}).empty()) << id;
    }
}

TEST(Reassembly, FillingPacketsGiveWayOldestFirstOnlyWhenNothingElseCan) {
    // Large packets half in: the pool runs out of blocks before slots.
    Reassembly r;
    const Bytes big = datagram(true, 65000);
    const auto pieces = qmtest::packets::fragments(big, 1500, 0);
    const size_t half = pieces.size() / 2;
    const size_t packets = Reassembly::kBlocks / (half * 1480 / Reassembly::kBlockBytes) + 2;
    for (uint32_t id = 0; id < packets; ++id) {
        const auto all = qmtest::packets::fragments(big, 1500, id);
        feed(r, std::vector<Bytes>(all.begin(), all.begin() + static_cast<ptrdiff_t>(half)),
             std::vector<int64_t>(half, 1 + id));
    }
    EXPECT_LT(r.pending(), packets);
    auto rest = [&](uint32_t id) {
        const auto all = qmtest::packets::fragments(big, 1500, id);
        return feed(r, std::vector<Bytes>(all.begin() + static_cast<ptrdiff_t>(half), all.end()),
                    std::vector<int64_t>(all.size() - half, 4000));
    };
    EXPECT_TRUE(rest(0).empty());
    auto out = rest(static_cast<uint32_t>(packets - 1));
    ASSERT_EQ(out.size(), 1u);
    expect_whole(out[0], big);
}

}  // namespace

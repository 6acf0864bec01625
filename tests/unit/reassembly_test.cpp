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

TEST(Reassembly, PacketsBegunBeyondTheSlotsDisplaceTheOldest) {
    Reassembly r;
    std::vector<std::vector<Bytes>> packets;
    for (uint32_t id = 0; id <= Reassembly::kSlots; ++id) {
        packets.push_back(qmtest::packets::fragments(datagram(true, 3000, static_cast<uint8_t>(id)), 1500, id));
        feed(r, {packets.back()[0]}, {static_cast<int64_t>(id)});
    }
    EXPECT_EQ(r.pending(), Reassembly::kSlots);
    // The others complete; the first packet gave way.
    for (uint32_t id = 1; id <= Reassembly::kSlots; ++id) {
        auto out = feed(r, {packets[id][1], packets[id][2]}, {100, 100});
        ASSERT_EQ(out.size(), 1u) << id;
        expect_whole(out[0], datagram(true, 3000, static_cast<uint8_t>(id)));
    }
    EXPECT_TRUE(feed(r, {packets[0][1], packets[0][2]}, {100, 100}).empty());
}

}  // namespace

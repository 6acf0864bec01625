#include "engine/stack/reassembly.hpp"

#include <algorithm>
#include <cstring>

namespace qm::engine::stack_detail {

namespace {

std::array<uint8_t, 16> address_bytes(const IpAddr& a) {
    std::array<uint8_t, 16> out{};
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.begin());
    } else {
        out = a.to_v6().to_bytes();
    }
    return out;
}

void put16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

Reassembly::Slot& Reassembly::slot_for(const packet::Parsed& parsed, int64_t now_ms) {
    const auto source = address_bytes(parsed.source);
    const auto destination = address_bytes(parsed.destination);
    Slot* unused = nullptr;
    Slot* oldest = nullptr;
    for (auto& s : slots_) {
        const bool live = s.used && now_ms - s.started < kTimeoutMs;
        if (live && s.version == parsed.version && s.id == parsed.piece.id && s.source == source &&
            s.destination == destination && (parsed.version == 6 || s.next == parsed.piece.next)) {
            return s;
        }
        if (!live) {
            if (!unused) unused = &s;
        } else if (!oldest || s.started < oldest->started) {
            oldest = &s;
        }
    }
    // A free slot, else the one that has waited longest gives way.
    Slot& s = unused ? *unused : *oldest;
    s.used = true;
    s.version = parsed.version;
    s.next = parsed.piece.next;
    s.id = parsed.piece.id;
    s.source = source;
    s.destination = destination;
    s.started = now_ms;
    s.received = 0;
    s.total = 0;
    if (s.buffer.empty()) {
        s.buffer.resize(kHeadroom + kMaxPart);
        s.filled.resize((kMaxPart + 7) / 8 / 64 + 1);
    }
    std::fill(s.filled.begin(), s.filled.end(), 0);
    return s;
}

std::optional<std::span<uint8_t>> Reassembly::add(std::span<const uint8_t> packet,
                                                        const packet::Parsed& parsed, int64_t now_ms) {
    const auto& piece = parsed.piece;
    if (!parsed.fragment || piece.data_offset > parsed.total_length || parsed.total_length > packet.size()) {
        return std::nullopt;
    }
    const size_t length = parsed.total_length - piece.data_offset;
    const size_t end = piece.offset + length;
    // The whole packet must fit its header's length field.
    const size_t max_part = parsed.version == 4 ? kMaxPart - 20 : kMaxPart;

    Slot& s = slot_for(parsed, now_ms);
    bool broken = end > max_part || (piece.more && (length == 0 || length % 8 != 0)) ||
                  (s.total != 0 && end > s.total) || (!piece.more && s.total != 0 && end != s.total) ||
                  (!piece.more && end < s.received);
    // Overlap with a piece already in: the packet is given up (a duplicate too).
    for (size_t unit = piece.offset / 8; !broken && unit < (end + 7) / 8; ++unit) {
        if (s.filled[unit / 64] >> (unit % 64) & 1) broken = true;
    }
    if (broken) {
        s.used = false;
        return std::nullopt;
    }
    for (size_t unit = piece.offset / 8; unit < (end + 7) / 8; ++unit) s.filled[unit / 64] |= uint64_t{1} << (unit % 64);
    if (length > 0) std::memcpy(s.buffer.data() + kHeadroom + piece.offset, packet.data() + piece.data_offset, length);
    s.received += length;
    if (!piece.more) s.total = end;
    if (s.total == 0 || s.received != s.total) return std::nullopt;

    // Whole: a plain header in front of the fragmentable part.
    s.used = false;
    uint8_t* start;
    if (parsed.version == 4) {
        start = s.buffer.data() + kHeadroom - 20;
        std::memcpy(start, packet.data(), 20);
        start[0] = 0x45;
        put16(start + 2, 20 + s.total);
        put16(start + 6, 0);
        put16(start + 10, 0);
        put16(start + 10, packet::finish(packet::sum({start, 20})));
        return std::span<uint8_t>(start, 20 + s.total);
    }
    start = s.buffer.data() + kHeadroom - 40;
    std::memcpy(start, packet.data(), 40);
    put16(start + 4, s.total);
    start[6] = piece.next;
    return std::span<uint8_t>(start, 40 + s.total);
}

size_t Reassembly::pending() const {
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.used; }));
}

}  // namespace qm::engine::stack_detail

#include "engine/stack/reassembly.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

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

void Reassembly::make() {
    slots_.resize(kSlots);
    buckets_.assign(kBuckets, kNone);
    // Taken from the back: the lowest first, so a light load keeps touching
    // the same few blocks of the pool.
    free_slots_.resize(kSlots);
    for (size_t i = 0; i < kSlots; ++i) free_slots_[i] = static_cast<uint16_t>(kSlots - 1 - i);
    free_blocks_.resize(kBlocks);
    for (size_t i = 0; i < kBlocks; ++i) free_blocks_[i] = static_cast<uint16_t>(kBlocks - 1 - i);
    filled_.resize(kBlocks);
    pool_ = std::make_unique_for_overwrite<uint8_t[]>(kBudgetBytes);
    whole_ = std::make_unique_for_overwrite<uint8_t[]>(kHeadroom + kMaxPart);
}

Reassembly::Key Reassembly::key_of(const packet::Parsed& parsed) {
    Key k;
    k.version = parsed.version;
    k.next = parsed.version == 4 ? parsed.piece.next : 0;
    k.id = parsed.piece.id;
    k.source = address_bytes(parsed.source);
    k.destination = address_bytes(parsed.destination);
    return k;
}

uint16_t Reassembly::bucket_of(const Key& k) {
    // FNV-1a: the identification varies most, the addresses barely.
    uint32_t h = 2166136261u;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<uint8_t>(k.id >> shift));
    mix(k.version);
    mix(k.next);
    for (uint8_t b : k.source) mix(b);
    for (uint8_t b : k.destination) mix(b);
    return static_cast<uint16_t>((h ^ (h >> 16)) & (kBuckets - 1));
}

uint16_t Reassembly::find(const Key& key, uint16_t bucket) const {
    for (uint16_t i = buckets_[bucket]; i != kNone; i = slots_[i].chain) {
        if (slots_[i].key == key) return i;
    }
    return kNone;
}

void Reassembly::link(Queue& q, uint16_t index) {
    // Kept in order of the first piece: a packet moving to the filling queue
    // may have begun before the last ones there.
    Slot& s = slots_[index];
    uint16_t before = q.tail;
    while (before != kNone && slots_[before].started > s.started) before = slots_[before].prev;
    s.prev = before;
    s.after = before == kNone ? q.head : slots_[before].after;
    (before == kNone ? q.head : slots_[before].after) = index;
    (s.after == kNone ? q.tail : slots_[s.after].prev) = index;
}

void Reassembly::unlink(Queue& q, uint16_t index) {
    Slot& s = slots_[index];
    (s.prev == kNone ? q.head : slots_[s.prev].after) = s.after;
    (s.after == kNone ? q.tail : slots_[s.after].prev) = s.prev;
    s.prev = s.after = kNone;
}

void Reassembly::release(uint16_t index) {
    Slot& s = slots_[index];
    unlink(s.filling ? filling_ : single_, index);
    uint16_t* at = &buckets_[s.bucket];
    while (*at != index) at = &slots_[*at].chain;
    *at = s.chain;
    for (uint16_t& b : s.blocks) {
        if (b != kNone) free_blocks_.push_back(std::exchange(b, kNone));
    }
    free_slots_.push_back(index);
    --pending_;
}

bool Reassembly::evict_one(uint16_t keep, int64_t now_ms) {
    auto first_but_kept = [&](const Queue& q) {
        uint16_t i = q.head;
        return i != kNone && i == keep ? slots_[i].after : i;
    };
    const uint16_t single = first_but_kept(single_);
    const uint16_t filling = first_but_kept(filling_);
    // A packet past its time-out goes first, whatever its progress.
    for (uint16_t i : {single, filling}) {
        if (i != kNone && now_ms - slots_[i].started >= kTimeoutMs) {
            release(i);
            return true;
        }
    }
    const uint16_t victim = single != kNone ? single : filling;
    if (victim == kNone) return false;
    release(victim);
    return true;
}

uint16_t Reassembly::begin(const Key& key, uint16_t bucket, int64_t now_ms) {
    if (free_slots_.empty()) evict_one(kNone, now_ms);
    const uint16_t index = free_slots_.back();
    free_slots_.pop_back();
    ++pending_;
    Slot& s = slots_[index];
    s.key = key;
    s.next = 0;
    s.ended = false;
    s.filling = false;
    s.bucket = bucket;
    s.chain = buckets_[bucket];
    buckets_[bucket] = index;
    s.started = now_ms;
    s.total = 0;
    s.highest = 0;
    s.units = 0;
    s.pieces = 0;
    s.blocks.fill(kNone);
    link(single_, index);
    return index;
}

bool Reassembly::unit_filled(const Slot& s, size_t unit) const {
    const uint16_t b = s.blocks[unit / kUnitsPerBlock];
    const size_t bit = unit % kUnitsPerBlock;
    return b != kNone && (filled_[b][bit / 64] >> (bit % 64) & 1);
}

bool Reassembly::take_blocks(uint16_t index, size_t from, size_t to, int64_t now_ms) {
    if (to <= from) return true;
    for (size_t i = from / kBlockBytes; i <= (to - 1) / kBlockBytes; ++i) {
        if (slots_[index].blocks[i] != kNone) continue;
        // An eviction may free a slot without blocks (an empty last piece).
        while (free_blocks_.empty()) {
            if (!evict_one(index, now_ms)) return false;
        }
        const uint16_t b = free_blocks_.back();
        free_blocks_.pop_back();
        filled_[b].fill(0);
        slots_[index].blocks[i] = b;
    }
    return true;
}

std::optional<std::span<uint8_t>> Reassembly::add(std::span<const uint8_t> packet,
                                                        const packet::Parsed& parsed, int64_t now_ms) {
    const auto& piece = parsed.piece;
    if (!parsed.fragment || piece.data_offset > parsed.total_length || parsed.total_length > packet.size()) {
        return std::nullopt;
    }
    if (slots_.empty()) make();
    const size_t length = parsed.total_length - piece.data_offset;
    const size_t end = piece.offset + length;
    // The whole packet must fit its header's length field.
    const size_t max_part = parsed.version == 4 ? kMaxPart - 20 : kMaxPart;

    const Key key = key_of(parsed);
    const uint16_t bucket = bucket_of(key);
    uint16_t index = find(key, bucket);
    if (index != kNone && now_ms - slots_[index].started >= kTimeoutMs) {
        release(index);
        index = kNone;
    }
    if (index == kNone) index = begin(key, bucket, now_ms);
    Slot* s = &slots_[index];

    // Only a packet whose every unit up to its end is filled, and none beyond,
    // is whole: the blocks hold earlier packets' bytes wherever a hole is.
    bool broken = end > max_part || (piece.more && (length == 0 || length % 8 != 0)) ||
                  (s->ended && end > s->total) || (!piece.more && s->ended && end != s->total) ||
                  (!piece.more && end < s->highest);
    // Overlap with a piece already in: the packet is given up (a duplicate too).
    const size_t first_unit = piece.offset / 8;
    const size_t end_unit = (end + 7) / 8;
    for (size_t unit = first_unit; !broken && unit < end_unit; ++unit) broken = unit_filled(*s, unit);
    if (broken || !take_blocks(index, piece.offset, end, now_ms)) {
        release(index);
        return std::nullopt;
    }

    const uint8_t* from = packet.data() + piece.data_offset;
    for (size_t at = piece.offset; at < end;) {
        const size_t n = std::min(end - at, kBlockBytes - at % kBlockBytes);
        std::memcpy(block_data(s->blocks[at / kBlockBytes]) + at % kBlockBytes, from, n);
        from += n;
        at += n;
    }
    for (size_t unit = first_unit; unit < end_unit; ++unit) {
        auto& bits = filled_[s->blocks[unit / kUnitsPerBlock]];
        const size_t bit = unit % kUnitsPerBlock;
        bits[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    s->units += end_unit - first_unit;
    // The header the part starts with: an IPv6 packet's pieces may differ in
    // it, and the first piece's counts.
    if (s->pieces == 0 || piece.offset == 0) s->next = piece.next;
    if (++s->pieces == 2) {
        // Filling: it gives way only after every packet that still has one piece.
        unlink(single_, index);
        s->filling = true;
        link(filling_, index);
    }
    s->highest = std::max(s->highest, end);
    if (!piece.more) {
        s->ended = true;
        s->total = end;
    }
    // Every piece lies within [0, total) and none overlaps, so the count of
    // units says whether all are in.
    if (!s->ended || s->units != (s->total + 7) / 8) return std::nullopt;

    // Whole: a plain header in front of the fragmentable part.
    const size_t total = s->total;
    uint8_t* part = whole_.get() + kHeadroom;
    for (size_t at = 0; at < total; at += kBlockBytes) {
        std::memcpy(part + at, block_data(s->blocks[at / kBlockBytes]), std::min(kBlockBytes, total - at));
    }
    const uint8_t next = s->next;
    release(index);
    uint8_t* start;
    if (parsed.version == 4) {
        start = part - 20;
        std::memcpy(start, packet.data(), 20);
        start[0] = 0x45;
        put16(start + 2, 20 + total);
        put16(start + 6, 0);
        put16(start + 10, 0);
        put16(start + 10, packet::finish(packet::sum({start, 20})));
        return std::span<uint8_t>(start, 20 + total);
    }
    start = part - 40;
    std::memcpy(start, packet.data(), 40);
    put16(start + 4, total);
    start[6] = next;
    return std::span<uint8_t>(start, 40 + total);
}

}  // namespace qm::engine::stack_detail

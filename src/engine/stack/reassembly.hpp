// Whole IP packets from the fragments applications send: a UDP datagram (or
// an echo request) larger than the adapter's MTU reaches the device in
// pieces. A packet is whole once every byte from its start to its end is in,
// within kTimeoutMs of its first piece. A piece that overlaps another, reaches
// past the largest possible packet or past the known end, or an end below a
// piece already in, ends its packet.
//
// The pieces wait in blocks of one pool of kBudgetBytes per packet thread.
// When the pool or the slots run out, packets that made no progress (a single
// piece, oldest first) give way before packets that are filling, and those
// only oldest first. Sources cannot separate senders here: every
// application's packets carry the adapter's address, so a flood of first
// pieces that never complete must not starve the packets that do. The pool
// and the tables are made at the first fragment and kept: nothing is
// allocated per packet.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/packet.hpp"

namespace qm::engine::stack_detail {

class Reassembly {
public:
    // Bytes of pieces held at most; a packet holds its pieces in whole blocks.
    static constexpr size_t kBudgetBytes = size_t{4} << 20;
    static constexpr size_t kBlockBytes = 2048;
    static constexpr size_t kBlocks = kBudgetBytes / kBlockBytes;
    // Packets begun at most: as many as blocks, since all but an empty last
    // piece take one.
    static constexpr size_t kSlots = kBlocks;
    static constexpr int64_t kTimeoutMs = 5000;

    // Takes one fragment (parsed as one). Once the last missing piece is in,
    // returns the whole packet: a plain IP header (IPv4 without options, IPv6
    // without the headers that stood before the fragment header) and the
    // fragmentable part. The bytes stay valid until the next call.
    std::optional<std::span<uint8_t>> add(std::span<const uint8_t> packet, const packet::Parsed& parsed,
                                                int64_t now_ms);

    // Packets begun and not yet whole (those past the time-out included).
    size_t pending() const { return pending_; }

private:
    static constexpr size_t kHeadroom = 40;  // for the header put in front
    static constexpr size_t kMaxPart = 65535;
    static constexpr size_t kBlocksPerPacket = (kMaxPart + kBlockBytes - 1) / kBlockBytes;
    static constexpr size_t kUnitsPerBlock = kBlockBytes / 8;  // fragment offsets count 8-byte units
    static constexpr size_t kBuckets = 4096;
    static constexpr uint16_t kNone = 0xffff;
    static_assert(kSlots < kNone && kBlocks < kNone && (kBuckets & (kBuckets - 1)) == 0);

    struct Key {
        uint8_t version = 0;
        uint8_t next = 0;  // IPv4 only: an IPv6 packet's pieces may differ in it
        uint32_t id = 0;
        std::array<uint8_t, 16> source{};
        std::array<uint8_t, 16> destination{};
        bool operator==(const Key&) const = default;
    };

    // The two queues eviction takes from, each oldest (first piece) first.
    struct Queue {
        uint16_t head = kNone;
        uint16_t tail = kNone;
    };

    struct Slot {
        Key key;
        uint8_t next = 0;       // the header the fragmentable part starts with
        bool ended = false;     // the last piece is in
        bool filling = false;   // more than one piece in: in filling_, else in single_
        uint16_t bucket = 0;
        uint16_t chain = kNone;  // the next slot in the bucket
        uint16_t prev = kNone;   // in its queue
        uint16_t after = kNone;
        int64_t started = 0;
        size_t total = 0;    // the fragmentable part's length, once ended
        size_t highest = 0;  // the end of the furthest piece in
        size_t units = 0;    // 8-byte units filled
        size_t pieces = 0;
        std::array<uint16_t, kBlocksPerPacket> blocks{};  // kNone where no piece fell yet
    };

    void make();
    static Key key_of(const packet::Parsed& parsed);
    static uint16_t bucket_of(const Key& key);
    uint16_t find(const Key& key, uint16_t bucket) const;
    uint16_t begin(const Key& key, uint16_t bucket, int64_t now_ms);
    bool take_blocks(uint16_t index, size_t from, size_t to, int64_t now_ms);
    bool evict_one(uint16_t keep, int64_t now_ms);
    void release(uint16_t index);
    void link(Queue& q, uint16_t index);
    void unlink(Queue& q, uint16_t index);
    bool unit_filled(const Slot& s, size_t unit) const;
    uint8_t* block_data(uint16_t block) { return pool_.get() + size_t{block} * kBlockBytes; }

    std::vector<Slot> slots_;
    std::vector<uint16_t> buckets_;
    std::vector<uint16_t> free_slots_;
    std::vector<uint16_t> free_blocks_;
    std::vector<std::array<uint64_t, kUnitsPerBlock / 64>> filled_;  // per block, one bit per unit
    std::unique_ptr<uint8_t[]> pool_;   // kBlocks blocks, touched as they are used
    std::unique_ptr<uint8_t[]> whole_;  // the packet put together: headroom and the largest part
    Queue single_;
    Queue filling_;
    size_t pending_ = 0;
};

}  // namespace qm::engine::stack_detail

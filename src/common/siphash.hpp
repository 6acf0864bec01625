// SipHash-1-3 over whole 64-bit words: the keyed hash of tables whose keys
// others choose. With a function they can compute, they could pick keys that
// all land in one bucket and make every lookup walk them; under a key they
// cannot learn, their keys spread as by chance. One compression round and
// three finishing rounds are weaker than the cryptographic SipHash-2-4 but
// ample against bucket stuffing, and cheaper on every lookup. The
// connection table inside the TCP/IP library hashes the same way in its own
// C (patches/lwip/0001-tcp-connection-table.patch).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm {

struct SipKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

namespace siphash_detail {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    uint64_t v0, v1, v2, v3;

    constexpr void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    constexpr void compress(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

}  // namespace siphash_detail

// The hash of `count` words: SipHash-1-3 of their bytes in little-endian
// order (the words' own order, whatever the machine's).
constexpr uint64_t siphash13(const SipKey& key, const uint64_t* words, size_t count) noexcept {
    siphash_detail::State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                            key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
    for (size_t i = 0; i < count; ++i) s.compress(words[i]);
    // The last block holds only the length's low byte: there is no tail.
    s.compress(static_cast<uint64_t>(count * 8) << 56);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace qm

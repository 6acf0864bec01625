// The stack's own tables of flows (UDP streams, segment sizes) file them by
// a hash under a key of each start: flows an application picked to share one
// bucket under the fixed hash the stack once used spread over the buckets,
// and two starts hash alike by no more than chance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine/stack/flow_key.hpp"
#include "support/open_engine.hpp"

namespace {

using qm::engine::stack_detail::FlowKey;
using qm::engine::stack_detail::FlowKeyHash;
using qmtest::OpenEngine;

constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// The fixed hash the tables once used: FNV-1a over the address words,
// folded with the ports.
uint64_t unkeyed_flow_hash(const FlowKey& k) {
    uint64_t words[4];
    std::memcpy(words, k.source.data(), 16);
    std::memcpy(words + 2, k.destination.data(), 16);
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t w : words) h = (h ^ w) * kFnvPrime;
    h = (h ^ (uint64_t{k.source_port} << 16 | k.destination_port | uint64_t{k.family} << 32)) * kFnvPrime;
    return h ^ (h >> 29);
}

// IPv6 datagrams from one application socket to `count` sites whose fixed
// hashes are all equal: each site's last eight bytes undo what its first
// eight did to the running hash. An application picks these in no time.
std::vector<FlowKey> colliding_flows(size_t count) {
    const uint8_t app[16] = {0xfd, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    uint64_t app_words[2];
    std::memcpy(app_words, app, 16);
    uint64_t after_app = 0xcbf29ce484222325ull;
    for (uint64_t w : app_words) after_app = (after_app ^ w) * kFnvPrime;

    std::vector<FlowKey> flows;
    for (size_t i = 0; i < count; ++i) {
        uint8_t site[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, uint8_t(i >> 8), uint8_t(i)};
        uint64_t first;
        std::memcpy(&first, site, 8);
        const uint64_t last = ((after_app ^ first) * kFnvPrime) ^ 0x5a5a5a5a5a5a5a5aull;
        std::memcpy(site + 8, &last, 8);
        flows.push_back(FlowKey::of(app, site, 16, 40000, 53));
    }
    return flows;
}

TEST(FlowTables, FlowsPickedToShareABucketSpreadOverTheTable) {
    auto flows = colliding_flows(2000);
    for (const auto& f : flows) ASSERT_EQ(unkeyed_flow_hash(f), unkeyed_flow_hash(flows[0]));

    OpenEngine engine;
    std::unordered_map<FlowKey, int, FlowKeyHash> table(0, engine.core->flow_hash());
    for (const auto& f : flows) table.emplace(f, 0);
    ASSERT_EQ(table.size(), flows.size());
    size_t longest = 0;
    for (size_t b = 0; b < table.bucket_count(); ++b) longest = std::max(longest, table.bucket_size(b));
    // By chance, 2000 flows over about as many buckets put 6 or 7 in the
    // fullest; under the fixed hash all 2000 share one.
    EXPECT_LE(longest, 12u) << table.bucket_count() << " buckets";
}

TEST(FlowTables, EachStartHashesUnderAKeyOfItsOwn) {
    auto flows = colliding_flows(32);
    // IPv4 flows too: their hash takes a shorter way.
    for (uint16_t port = 40000; port < 40032; ++port) {
        const uint8_t app[4] = {10, 77, 0, 1}, site[4] = {198, 18, 0, uint8_t(port)};
        flows.push_back(FlowKey::of(app, site, 4, port, 443));
    }
    auto hashes_of_a_start = [&] {
        OpenEngine engine;
        const FlowKeyHash hash = engine.core->flow_hash();
        std::vector<size_t> hashes;
        for (const auto& f : flows) hashes.push_back(hash(f));
        return hashes;
    };
    auto first = hashes_of_a_start();
    auto second = hashes_of_a_start();
    size_t same = 0;
    for (size_t i = 0; i < flows.size(); ++i) same += first[i] == second[i];
    EXPECT_EQ(same, 0u) << "two starts hashed the same flows alike";
}

}  // namespace

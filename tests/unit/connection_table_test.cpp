// The stack's connection table files connections by a hash under a key of
// each start: connections an application picked to share one bucket under a
// fixed hash spread over the buckets, and two starts hash alike by no more
// than chance.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "engine/stack/lwip_glue.hpp"
#include "support/colliding_tuples.hpp"
#include "support/open_engine.hpp"

namespace {

using namespace qm;
using namespace qm::engine;

using qmtest::OpenEngine;

// The bucket of the connection in a table of `buckets` (a power of two), in
// the engine open on this thread.
uint32_t bucket(const qmtest::Tuple& t, uint32_t buckets) {
    ip_addr_t site = stack_detail::to_lwip(t.site.ip), app = stack_detail::to_lwip(t.app.ip);
    return static_cast<uint32_t>(stack_detail::lw().tcp_table_hash(&site, t.site.port, &app, t.app.port)) &
           (buckets - 1);
}

const IpAddr kApp = *parse_ip("10.77.0.1");
const IpAddr kSites = *parse_ip("198.18.0.0");

TEST(ConnectionTable, ConnectionsPickedToShareABucketSpreadOverTheTable) {
    auto tuples = qmtest::colliding_tuples(kApp, 20000, 24999, kSites, 443, 2000);
    ASSERT_GE(tuples.size(), 2000u);
    const uint32_t shared = qmtest::unkeyed_table_hash(tuples[0].app, tuples[0].site) & 0xffff;
    for (const auto& t : tuples) ASSERT_EQ(qmtest::unkeyed_table_hash(t.app, t.site) & 0xffff, shared);

    OpenEngine engine;
    // The table has at least as many buckets as connections; 4096 here.
    for (uint32_t buckets : {4096u, 65536u}) {
        std::map<uint32_t, size_t> load;
        for (const auto& t : tuples) ++load[bucket(t, buckets)];
        size_t longest = 0;
        for (auto& [b, n] : load) longest = std::max(longest, n);
        // By chance, 2000 connections over 4096 buckets put 6 or 7 in the
        // fullest; under the fixed hash all 2000 share one.
        EXPECT_LE(longest, 12u) << buckets << " buckets";
        EXPECT_GE(load.size(), tuples.size() / 2) << buckets << " buckets";
    }
}

TEST(ConnectionTable, EachStartHashesUnderAKeyOfItsOwn) {
    auto tuples = qmtest::colliding_tuples(kApp, 20000, 20999, kSites, 443, 64);
    ASSERT_EQ(tuples.size(), 64u);
    auto buckets_of_a_start = [&] {
        OpenEngine engine;
        std::vector<uint32_t> buckets;
        for (const auto& t : tuples) buckets.push_back(bucket(t, 1u << 20));
        return buckets;
    };
    auto first = buckets_of_a_start();
    auto second = buckets_of_a_start();
    size_t same = 0;
    for (size_t i = 0; i < tuples.size(); ++i) same += first[i] == second[i];
    EXPECT_LE(same, 2u) << "two starts filed the same connections alike";
}

}  // namespace

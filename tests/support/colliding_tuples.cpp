/*
 * unkeyed_table_hash mixes a fixed seed with the port pair, then with the site address and then
 * the application address, and ends with a final scramble. colliding_tuples searches, for each
 * application port in the range, the 65536 addresses of the site /16. It keeps the first address
 * whose hash has low 16 bits equal to kBucket. The ports are split among up to eight threads.
 * Afterwards the results are collected in port order, up to count.
 */
#include "support/colliding_tuples.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

namespace qmtest {

namespace {

uint32_t mix(uint32_t h, uint32_t word) {
    h ^= word;
    h *= 0x9e3779b1U;
    return h ^ (h >> 15);
}

// The address as the engine reads it: its bytes in network order, loaded as
// one native word.
uint32_t word_of(const qm::IpAddr& a) {
    auto bytes = a.to_v4().to_bytes();
    uint32_t w;
    // The search below loads its candidate addresses the same way, so it and the hash agree on any
    // host byte order.
    std::memcpy(&w, bytes.data(), 4);
    return w;
}

uint32_t finish(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bU;
    return h ^ (h >> 13);
}

// Example: site port 443 and app port 1000 give 0x01BB03E8.
uint32_t ports_word(uint16_t site_port, uint16_t app_port) { return (uint32_t(site_port) << 16) | app_port; }

constexpr uint32_t kSeed = 0x2545f491U;
constexpr uint32_t kBucket = 0x5a5a;

}  // namespace

uint32_t unkeyed_table_hash(const qm::SocketAddr& app, const qm::SocketAddr& site) {
    uint32_t h = mix(kSeed, ports_word(site.port, app.port));
    h = mix(h, word_of(site.ip));
    h = mix(h, word_of(app.ip));
    return finish(h);
}

std::vector<Tuple> colliding_tuples(const qm::IpAddr& app, uint16_t first_port, uint16_t last_port,
                                    const qm::IpAddr& sites, uint16_t site_port, size_t count) {
    const uint32_t app_word = word_of(app);
    const auto base = sites.to_v4().to_bytes();
    // Per application port, the first site address that lands in the bucket.
    const size_t ports = size_t(last_port) - first_port + 1;
    std::vector<int32_t> found(ports, -1);
    // hardware_concurrency may return 0, hence the floor of one thread; the ceiling is eight.
    const size_t threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        // Each thread takes every threads-th port and writes only its own slots of found, so no
        // lock is needed; the joins below make the writes visible.
        workers.emplace_back([&, t] {
            for (size_t i = t; i < ports; i += threads) {
                // The port word is mixed first, so it is computed once per port, and only the two
                // address steps repeat for each candidate.
                const uint32_t h1 = mix(kSeed, ports_word(site_port, uint16_t(first_port + i)));
                for (uint32_t low = 0; low < 65536; ++low) {
                    std::array<uint8_t, 4> b{base[0], base[1], uint8_t(low >> 8), uint8_t(low)};
                    uint32_t site_word;
                    std::memcpy(&site_word, b.data(), 4);
                    // These are the steps of unkeyed_table_hash in the same order. About one
                    // address in 65536 matches, so a port may find none.
                    if ((finish(mix(mix(h1, site_word), app_word)) & 0xffff) == kBucket) {
                        found[i] = int32_t(low);
                        break;
                    }
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    std::vector<Tuple> out;
    // Ports without a match are skipped, so fewer than count tuples may come back even when the
    // range holds enough ports.
    for (size_t i = 0; i < ports && out.size() < count; ++i) {
        if (found[i] < 0) continue;
        qm::Ipv4Addr::bytes_type b{base[0], base[1], uint8_t(found[i] >> 8), uint8_t(found[i])};
        out.push_back({qm::SocketAddr(app, uint16_t(first_port + i)), qm::SocketAddr(qm::Ipv4Addr(b), site_port)});
    }
    return out;
}

}  // namespace qmtest

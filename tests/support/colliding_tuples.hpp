// Connections an application can pick so that a fixed, unkeyed hash of the
// kind the stack's connection table once filed them by puts them all in one
// bucket: every input of that hash (the site's address and port, the
// application's port) is the application's own choice.
#pragma once

#include <cstdint>
#include <vector>

#include "common/addr.hpp"

namespace qmtest {

struct Tuple {
    qm::SocketAddr app;
    qm::SocketAddr site;
};

// The unkeyed hash of an IPv4 connection (the site is the table's local end).
uint32_t unkeyed_table_hash(const qm::SocketAddr& app, const qm::SocketAddr& site);

// Up to `count` IPv4 connections from `app` whose unkeyed hashes share their
// low 16 bits: application ports from `first_port` to `last_port`, each used
// once, each toward an address of the /16 that starts at `sites`, on
// `site_port`. Takes a second or so for 10,000.
std::vector<Tuple> colliding_tuples(const qm::IpAddr& app, uint16_t first_port, uint16_t last_port,
                                    const qm::IpAddr& sites, uint16_t site_port, size_t count);

}  // namespace qmtest

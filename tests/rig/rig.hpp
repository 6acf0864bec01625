// The test network from C++: builds the two-uplink namespaces of netns.sh
// under a unique prefix and removes them when the value goes away, whatever
// the test's outcome. Helpers run commands inside the namespaces and run one
// of this binary's own tests inside a namespace.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/addr.hpp"

namespace qmtest {

// The world's test servers (servers.py), on its loopback; a port comes with `at`.
inline const qm::SocketAddr kServer4 = *qm::parse_socket_addr("203.0.113.10:0");
inline const qm::SocketAddr kServer6 = *qm::parse_socket_addr("[2001:db8:f00::10]:0");

inline qm::SocketAddr at(qm::SocketAddr a, uint16_t port) {
    a.port = port;
    return a;
}

struct Cmd {
    int status = -1;
    std::string out;  // standard output and standard error together
};

// Runs a shell command and collects its output.
Cmd sh(const std::string& command);

// Whether this process may build namespaces (root with the ip tool).
bool can_build_namespaces();

class Rig {
public:
    Rig();  // builds PREFIX-client and PREFIX-world; throws on failure
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    const std::string& prefix() const { return prefix_; }
    std::string client() const { return prefix_ + "-client"; }
    std::string world() const { return prefix_ + "-world"; }

    // Runs a shell command inside a namespace.
    Cmd in(const std::string& ns, const std::string& command) const;
    // The same, failing the current test when it exits non-zero.
    void must(const std::string& ns, const std::string& command) const;

    // Starts tests/rig/servers.py in the world namespace (with any further
    // arguments, such as "--tls CERT KEY") and waits until it listens; its
    // reports go to reports_dir().
    void start_servers(const std::vector<std::string>& args = {}) const;
    std::string reports_dir() const;

    // Tests run through run_test find a stand-in `resolvectl` first on PATH
    // (unless env sets PATH): the real one would hand the namespace's
    // interface names to the machine's own resolver. The stand-in succeeds
    // and records each run as one line of its arguments; these are the lines.
    std::string resolvectl_calls() const;
    std::string tools_dir() const;

    // Runs the DISABLED_ test `test` (Suite.Name) of this binary inside the
    // namespace with the given environment, and returns its output; the test
    // passed when status is 0. A launcher (a command prefix such as setpriv
    // with its options) runs the binary under other credentials or mounts.
    Cmd run_test(const std::string& ns, const std::string& test,
                 const std::map<std::string, std::string>& env = {}, const std::string& launcher = {}) const;

private:
    std::string prefix_;
};

}  // namespace qmtest

// Skips a test that needs namespaces when the process cannot build them.
#define QM_REQUIRE_NETNS()                                                      \
    do {                                                                        \
        if (!::qmtest::can_build_namespaces()) GTEST_SKIP() << "needs root";    \
    } while (0)

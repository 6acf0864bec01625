#include "rig/rig.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qmtest {

namespace {

std::string script() {
    return (std::filesystem::path(QM_SOURCE_DIR) / "tests/rig/netns.sh").string();
}

// Each ' becomes '\'' (close, escaped quote, reopen), so the whole string stays one shell word;
// it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

}  // namespace

Cmd sh(const std::string& command) {
    Cmd r;
    // The subshell groups the command so that 2>&1 applies to all of it, not just its last part.
    std::string full = "(" + command + ") 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    // When popen fails, the result keeps status -1 and empty output.
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = ::pclose(p);
    // Example: exit 2 gives 2, and death by SIGTERM (15) gives 143.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return r;
}

bool can_build_namespaces() { return ::geteuid() == 0 && sh("command -v ip").status == 0; }

Rig::Rig() {
    static std::atomic<int> counter{0};
    // The pid and the counter keep names apart across parallel test processes and across rigs in
    // one process, for example qmt-4242-0 then qmt-4242-1.
    prefix_ = "qmt-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    auto r = sh(script() + " up " + prefix_);
    if (r.status != 0) {
        // The half-built network is taken down here because no destructor runs when a constructor
        // throws.
        sh(script() + " down " + prefix_);
        throw std::runtime_error("building the test network failed: " + r.out);
    }
    // Open to every user: tests also run under other credentials.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(tools_dir(), ec);
    auto fake = fs::path(tools_dir()) / "resolvectl";
    std::ofstream(fake) << "#!/bin/sh\necho \"$*\" >> " << quote(tools_dir() + "/resolvectl.calls") << "\n";
    // An error here skips the next step and is caught by the check below.
    fs::permissions(tools_dir(), fs::perms::all, ec);
    if (!ec) fs::permissions(fake, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec, ec);
    // Either an error or a missing file tears down the network and the directory before throwing,
    // for the same reason as above.
    if (ec || !fs::exists(fake)) {
        sh(script() + " down " + prefix_);
        fs::remove_all(tools_dir(), ec);
        throw std::runtime_error("writing the stand-in resolvectl failed");
    }
}

Rig::~Rig() {
    sh(script() + " down " + prefix_);
    std::error_code ec;
    std::filesystem::remove_all(reports_dir(), ec);
    std::filesystem::remove_all(tools_dir(), ec);
}

std::string Rig::tools_dir() const { return "/tmp/" + prefix_ + "-tools"; }

std::string Rig::resolvectl_calls() const {
    std::ifstream f(tools_dir() + "/resolvectl.calls");
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string Rig::reports_dir() const { return "/tmp/" + prefix_ + "-reports"; }

Cmd Rig::in(const std::string& ns, const std::string& command) const {
    // The whole command is one quoted argument to sh -c, so its pipes, semicolons and redirections
    // run inside the namespace.
    return sh("ip netns exec " + ns + " sh -c " + quote(command));
}

void Rig::must(const std::string& ns, const std::string& command) const {
    auto r = in(ns, command);
    // ASSERT_EQ returns only from this function. The calling test continues after a failure unless
    // it checks HasFatalFailure.
    ASSERT_EQ(r.status, 0) << "in " << ns << ": " << command << "\n" << r.out;
}

void Rig::start_servers(const std::vector<std::string>& args) const {
    auto ready = "/tmp/" + prefix_ + "-servers.ready";
    auto servers = (std::filesystem::path(QM_SOURCE_DIR) / "tests/rig/servers.py").string();
    // A marker left over from an earlier start would end the wait at once.
    sh("rm -f " + ready);
    auto reports = reports_dir();
    std::filesystem::create_directories(reports);
    std::string extra;
    for (const auto& a : args) extra += " " + quote(a);
    // nohup and the trailing & leave the servers running after the shell exits, and they inherit
    // the raised descriptor limit.
    auto r = in(world(), "ulimit -n 65536; nohup python3 " + quote(servers) + " --ready " + ready + " --reports " +
                             quote(reports) + extra + " >/dev/null 2>&1 &");
    ASSERT_EQ(r.status, 0) << r.out;
    // Polls every 50 ms, up to 100 times or about five seconds, for servers.py to create the ready
    // file.
    for (int i = 0; i < 100 && !std::filesystem::exists(ready); ++i) ::usleep(50'000);
    ASSERT_TRUE(std::filesystem::exists(ready)) << "the test servers did not start";
    // Removed so that a later start waits for its own marker.
    std::filesystem::remove(ready);
}

Cmd Rig::run_test(const std::string& ns, const std::string& test, const std::map<std::string, std::string>& env,
                  const std::string& launcher) const {
    std::string vars;
    for (const auto& [k, v] : env) vars += k + "=" + quote(v) + " ";
    if (!env.count("PATH")) {
        const char* path = ::getenv("PATH");
        vars += "PATH=" + quote(tools_dir() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")) + " ";
    }
    // The test reruns this same binary, found through /proc/self/exe and narrowed by the filter to
    // one test. Disabled tests are allowed because the target is a DISABLED_ one.
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    return sh("ip netns exec " + ns + " env " + vars + launcher + (launcher.empty() ? "" : " ") + quote(self) +
              " --gtest_also_run_disabled_tests --gtest_filter=" + quote(test));
}

}  // namespace qmtest

// Adapter DNS through a stand-in `resolvectl` put first on PATH: it records
// every call with its arguments and fails when told to.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/addr.hpp"
#include "support/temp_dir.hpp"
#include "sys/linux/dns.hpp"
#include "sys/linux/fs_read.hpp"

namespace {

using namespace qm;
namespace dns = qm::sys::linux::dns;
namespace fs = std::filesystem;

// Sets environment variables for the life of the value.
class ScopedEnv {
public:
    // Only the first set of a name saves its old value, so repeated sets still restore what was
    // there before the first one; a variable that was unset is saved as nullopt.
    void set(const std::string& name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* old = ::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Puts saved values back and unsets the variables that did not exist before.
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Logs each call as resolvectl followed by every argument in brackets, so a value with spaces
// stays one entry. A first argument equal to QM_FAKE_FAIL fails with exit 1. exit3, signal, latin1
// and loud give padded stderr, death by SIGKILL, a byte that is not valid UTF-8, and 300000 bytes
// on each of stdout and stderr.
constexpr const char* kFake = R"(#!/bin/sh
{ printf 'resolvectl'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$QM_FAKE_LOG"
case "$1" in
    "$QM_FAKE_FAIL") printf 'Failed to set DNS configuration: Link lo not known.\n' >&2; exit 1 ;;
    exit3) printf '  two\nlines \n\n' >&2; exit 3 ;;
    signal) kill -KILL $$ ;;
    latin1) printf 'caf\351\n' >&2; exit 1 ;;
    loud) head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 0 ;;
esac
echo 'all good'
)";

struct FakeResolvectl {
    qmtest::TempDir dir;
    ScopedEnv env;

    // The default "-" matches no subcommand the tests send, so nothing fails unless a test asks
    // for it.
    explicit FakeResolvectl(const std::string& fail_on = "-") {
        auto script = dir.write("bin/resolvectl", kFake);
        // The execute bit is needed for the PATH lookup to run the script.
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        const char* path = ::getenv("PATH");
        // Prepended so the script shadows any installed resolvectl; falls back to /usr/bin:/bin
        // when PATH is unset.
        env.set("PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        env.set("QM_FAKE_LOG", (dir / "calls").string());
        env.set("QM_FAKE_FAIL", fail_on);
    }
    // Empty when nothing was logged, since only the script creates the log file.
    std::string calls() const { return sys::linux::read_file(dir / "calls").value_or(""); }
};

std::vector<IpAddr> ips(std::initializer_list<const char*> texts) {
    std::vector<IpAddr> out;
    for (auto t : texts) out.push_back(*parse_ip(t));
    return out;
}

constexpr uint32_t kLoopback = 1;  // "lo" in every network namespace

// Each set_dns runs dns with the link name and the servers, then domain ~. on the same link. Index
// 1 becomes lo, IPv6 servers appear in compressed form (2001:db8:0:0::1 as 2001:db8::1), and an
// empty list still runs dns with only the link.
TEST(SetDns, RunsTheServersThenTheRoutingDomain) {
    struct Case {
        std::vector<IpAddr> servers;
        const char* first;
    } cases[] = {
        {ips({"8.8.8.8", "1.1.1.1"}), "resolvectl [dns] [lo] [8.8.8.8] [1.1.1.1]\n"},
        {{}, "resolvectl [dns] [lo]\n"},
        {ips({"2001:db8:0:0::1", "2606:4700:4700::1111"}), "resolvectl [dns] [lo] [2001:db8::1] [2606:4700:4700::1111]\n"},
    };
    for (const auto& c : cases) {
        FakeResolvectl fake;
        auto r = dns::detail::set_dns(0, kLoopback, c.servers);
        EXPECT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(fake.calls(), std::string(c.first) + "resolvectl [domain] [lo] [~.]\n");
    }
}

// The root check comes before the index lookup: euid 65534 with a missing index still gets
// PermissionDenied. Neither refusal runs a process, so no log file appears.
TEST(SetDns, RefusalsStartNothing) {
    struct Case {
        const char* what;
        uid_t euid;
        uint32_t index;
        ErrorKind kind;
        const char* text;
    } cases[] = {
        {"not root", 1000, kLoopback, ErrorKind::PermissionDenied, "only root may change systemd-resolved's settings"},
        {"not root, adapter gone", 65534, 0x7ffffff0, ErrorKind::PermissionDenied,
         "only root may change systemd-resolved's settings"},
        {"adapter gone", 0, 0x7ffffff0, ErrorKind::NotFound, "the adapter is gone"},
    };
    for (const auto& c : cases) {
        FakeResolvectl fake;
        auto r = dns::detail::set_dns(c.euid, c.index, ips({"8.8.8.8"}));
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        EXPECT_EQ(r.error().text, c.text) << c.what;
        EXPECT_FALSE(fs::exists(fake.dir / "calls")) << c.what;
    }
}

// The error text is the command line joined by spaces, a colon, and the tool's stderr without its
// trailing newline. A failed dns step stops before domain is run.
TEST(SetDns, FailuresOfEitherCommand) {
    {
        FakeResolvectl fake("dns");
        auto r = dns::detail::set_dns(0, kLoopback, ips({"8.8.8.8", "1.1.1.1"}));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::Other);
        EXPECT_EQ(r.error().text, "resolvectl dns lo 8.8.8.8 1.1.1.1: Failed to set DNS configuration: Link lo not known.");
        EXPECT_EQ(fake.calls(), "resolvectl [dns] [lo] [8.8.8.8] [1.1.1.1]\n");  // the domain is not tried
    }
    {
        FakeResolvectl fake("domain");
        auto r = dns::detail::set_dns(0, kLoopback, ips({"8.8.8.8"}));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, "resolvectl domain lo ~.: Failed to set DNS configuration: Link lo not known.");
        EXPECT_EQ(fake.calls(), "resolvectl [dns] [lo] [8.8.8.8]\nresolvectl [domain] [lo] [~.]\n");
    }
}

// stderr is trimmed at both ends while inner newlines stay, so "  two\nlines \n\n" becomes
// "two\nlines". A signal gives an empty message, and invalid UTF-8 is replaced by the Unicode
// replacement character. loud needs both pipes read while the child runs, or the child would block
// on a full pipe.
TEST(Resolvectl, OutcomesOfTheChild) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        const char* text;
    } cases[] = {
        {{"status"}, true, ""},
        {{"exit3", "x"}, false, "resolvectl exit3 x: two\nlines"},
        {{"signal"}, false, "resolvectl signal: "},
        {{"latin1"}, false, "resolvectl latin1: caf\xEF\xBF\xBD"},
        {{"loud"}, true, ""},  // fills both pipes well past their buffers
    };
    for (const auto& c : cases) {
        FakeResolvectl fake;
        auto r = dns::resolvectl(c.args);
        ASSERT_EQ(r.ok(), c.ok) << c.args[0];
        if (!c.ok) {
            EXPECT_EQ(r.error().kind, ErrorKind::Other) << c.args[0];
            EXPECT_EQ(r.error().text, c.text) << c.args[0];
        }
    }
}

// Arguments with spaces and shell syntax arrive as separate, unchanged entries, and no command
// substitution runs, so no file named pwned appears in the working directory.
TEST(Resolvectl, ArgumentsReachTheToolUntouched) {
    FakeResolvectl fake;
    auto r = dns::resolvectl({"dns", "a b", "$(touch pwned)", ";", "*"});
    EXPECT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(fake.calls(), "resolvectl [dns] [a b] [$(touch pwned)] [;] [*]\n");
    EXPECT_FALSE(fs::exists("pwned"));
}

// With PATH holding only an empty directory, the failure to start the tool comes back as NotFound
// with the OS error text.
TEST(Resolvectl, NotInstalledIsTheSystemError) {
    qmtest::TempDir empty;
    ScopedEnv env;
    env.set("PATH", empty.path().string());
    auto r = dns::resolvectl({"dns", "lo"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

}  // namespace

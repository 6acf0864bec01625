// The open-file limit: the soft limit goes up to the hard one, and a health
// probe that cannot get a socket leaves the link's record as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "net/health.hpp"
#include "net/link.hpp"
#include "rt/time.hpp"
#include "support/run.hpp"
#include "sys/linux/limits.hpp"

namespace {

using namespace qm;

// Puts the open-file limit back as it was when the value goes away.
class KeepLimit {
public:
    KeepLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~KeepLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    const rlimit& saved() const { return saved_; }
    void set_soft(rlim_t soft) const {
        rlimit l = saved_;
        l.rlim_cur = soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &l), 0);
    }

private:
    rlimit saved_{};
};

// Leaves no descriptor free while it lives: the soft limit just above the
// highest one in use, and every hole below it filled.
class NoDescriptorLeft {
public:
    explicit NoDescriptorLeft(const KeepLimit& keep) {
        int highest = 2;
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (auto* e = ::readdir(dir)) highest = std::max(highest, std::atoi(e->d_name));
            ::closedir(dir);
        }
        keep.set_soft(static_cast<rlim_t>(highest) + 1);
        for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
    }
    ~NoDescriptorLeft() {
        for (int fd : fillers_) ::close(fd);
    }

private:
    std::vector<int> fillers_;
};

TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
    KeepLimit keep;
    if (keep.saved().rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
    keep.set_soft(256);
    EXPECT_EQ(sys::linux::limits::open_files(), 256u);
    auto raised = sys::linux::limits::raise_open_files();
    ASSERT_TRUE(raised.ok()) << raised.error().text;
    EXPECT_EQ(raised.value(), keep.saved().rlim_max);
    EXPECT_EQ(sys::linux::limits::open_files(), keep.saved().rlim_max);
    // Already there: nothing to do, the same answer.
    EXPECT_EQ(sys::linux::limits::raise_open_files().value(), keep.saved().rlim_max);
}

TEST(OpenFiles, AProbeWithoutASocketSaysNothingAboutTheLink) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
#endif
    net::LinkInfo info;
    info.name = "lo";
    info.index = 1;
    info.ipv4 = Ipv4Addr::loopback();
    info.ipv6 = Ipv6Addr::loopback();
    info.online = true;
    auto link = std::make_shared<net::Link>("lo", info);
    link->record_success(12);
    link->set_ipv6_ok(true);

    rt::Runtime rt(2);
    // Each worker makes its poller at its first timer or socket: before the
    // limit goes down, as in a running program.
    for (int i = 0; i < 2; ++i) qmtest::run(rt, rt::sleep(std::chrono::milliseconds(1)));
    {
        KeepLimit keep;
        NoDescriptorLeft none(keep);  // every new socket fails with EMFILE
        auto [main, v6] = qmtest::run(rt, net::health::check(link));
        EXPECT_FALSE(main.latency);
        EXPECT_TRUE(main.unknown);
        EXPECT_EQ(v6, net::health::Ipv6Outcome::Unknown);
        qmtest::run(rt, net::health::check_link(link));
    }
    auto h = link->health();
    EXPECT_EQ(h.state, net::HealthState::Up);
    EXPECT_EQ(h.failures, 0u);
    EXPECT_EQ(h.latency_ms, 12u);
    EXPECT_TRUE(h.ipv6_ok);
}

}  // namespace

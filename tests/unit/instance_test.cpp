#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/other_user.hpp"
#include "support/temp_dir.hpp"
#include "sys/linux/instance.hpp"

namespace {

using qm::sys::linux::Instance;
using qmtest::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace instance = qm::sys::linux::instance;

qm::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A unix-domain stream socket connected to the path, or -1.
int connect_to(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_and_close(const fs::path& path, const std::string& bytes) {
    int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) {
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
}

// Counts show requests; shared with the listener thread, which outlives the test.
struct Shows {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;

    std::function<void()> callback(std::shared_ptr<Shows> self) {
        return [self] {
            std::lock_guard<std::mutex> lock(self->m);
            ++self->count;
            self->cv.notify_all();
        };
    }
    bool wait_for(int n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return count >= n; });
    }
    // The count once requests still in flight have had time to arrive.
    int settled() {
        std::this_thread::sleep_for(300ms);
        std::lock_guard<std::mutex> lock(m);
        return count;
    }
};

Instance take(const fs::path& path) {
    auto r = Instance::acquire_at(path, 0ms);
    if (!r.ok()) throw std::runtime_error(r.error().text);
    if (!r.value()) throw std::runtime_error("the lock is held elsewhere");
    return std::move(*r.value());
}

TEST(InstancePath, EnvironmentRules) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* want;
    } cases[] = {
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/var/tmp"}}, "/run/user/1000/quillmarrow.sock"},
        {{{"XDG_RUNTIME_DIR", ""}}, "quillmarrow.sock"},
        {{{"TMPDIR", "/var/tmp"}}, "/var/tmp/quillmarrow-1000.sock"},
        {{{"TMPDIR", ""}}, "quillmarrow-1000.sock"},
        {{}, "/tmp/quillmarrow-1000.sock"},
    };
    for (const auto& c : cases) EXPECT_EQ(instance::socket_path(env_of(c.env), 1000).string(), c.want);
}

TEST(InstanceLock, SecondAcquireSeesTheHolderAndReleaseRemovesTheFile) {
    TempDir dir;
    auto path = dir / "quillmarrow.sock";
    {
        auto first = Instance::acquire_at(path, 0ms);
        ASSERT_TRUE(first.ok()) << first.error().text;
        ASSERT_TRUE(first.value());
        EXPECT_TRUE(fs::is_socket(path));

        // One probe, no sleep: twenty tries take less than twenty of the
        // 100 ms retry steps a try that slept would take, a bound that a
        // busy machine's delays to single tries do not reach.
        constexpr int kTries = 20;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kTries; ++i) {
            auto second = Instance::acquire_at(path, 0ms);
            ASSERT_TRUE(second.ok()) << second.error().text;
            EXPECT_FALSE(second.value());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, kTries * 100ms);
        EXPECT_TRUE(fs::is_socket(path));  // the holder's file is left alone
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(InstanceLock, LeftoversAtThePathAreTakenOver) {
    TempDir dir;
    // A socket file whose owner is gone.
    auto stale = dir / "stale.sock";
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // A plain file.
    auto plain = dir.write("plain.sock", "not a socket");

    for (const auto& path : {stale, plain}) {
        auto r = Instance::acquire_at(path, 0ms);
        ASSERT_TRUE(r.ok()) << path << ": " << r.error().text;
        ASSERT_TRUE(r.value()) << path;
        EXPECT_TRUE(fs::is_socket(path));
        int fd = connect_to(path);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
    }
}

TEST(InstanceLock, FailuresAreErrors) {
    TempDir dir;
    // The folder is missing: the bind's own error.
    auto missing = Instance::acquire_at(dir / "no/such/q.sock", 0ms);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, qm::ErrorKind::NotFound);
    EXPECT_NE(missing.error().text.find("(os error 2)"), std::string::npos);

    // Something that cannot be removed sits at the path: no endless retry.
    dir.mkdir("taken.sock/inside");
    auto folder = Instance::acquire_at(dir / "taken.sock", 0ms);
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().os_code, 0);
    EXPECT_TRUE(fs::is_directory(dir / "taken.sock"));

    // Too long for a unix socket address.
    auto longer = Instance::acquire_at(dir / std::string(120, 'x'), 0ms);
    ASSERT_FALSE(longer.ok());
    EXPECT_EQ(longer.error().kind, qm::ErrorKind::InvalidInput);
}

TEST(InstanceLock, WaitingTakesTheLockOnceTheHolderIsGone) {
    TempDir dir;
    auto path = dir / "q.sock";
    auto holder = std::make_unique<Instance>(take(path));
    // Taken before the ender starts, so that the holder lives for 300 ms of
    // the span however late this thread runs on.
    auto start = std::chrono::steady_clock::now();
    std::thread ender([&] {
        std::this_thread::sleep_for(300ms);
        holder.reset();
    });
    auto r = Instance::acquire_at(path, 10s);
    auto took = std::chrono::steady_clock::now() - start;
    ender.join();
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_TRUE(r.value());
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 8s);  // a waiter that missed the holder's going waits all of its 10 s

    // With a live holder the wait runs out and gives none.
    start = std::chrono::steady_clock::now();
    auto again = Instance::acquire_at(path, 350ms);
    took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value());
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);  // room for a busy machine; a wait that ignored its end would not stop
}

// Whether the thread is blocked in connect(2) (the system call it sits in,
// as the kernel shows it).
bool in_connect(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return f >> number && number == SYS_connect;
}

// A holder leaves as a release does, removing its file and then closing its
// socket, at the one moment a waiting start has found the file in use and is
// probing it. The holder's backlog is full, so the waiter's probe stays in
// connect(2) until the holder closes, and looks the path up again then: it
// finds nothing there. A path gone in the middle of a wait means the holder
// has gone, and the waiter takes the lock.
TEST(InstanceLock, AHolderLeavingWhileAWaiterProbesItIsGone) {
    TempDir dir;
    auto path = dir / "q.sock";
    int holder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 0), 0);
    int queued = connect_to(path);  // fills the backlog of none
    ASSERT_GE(queued, 0);

    std::atomic<pid_t> waiter_tid{0};
    std::optional<qm::Result<std::optional<Instance>>> result;
    std::thread waiter([&] {
        waiter_tid = ::gettid();
        result.emplace(Instance::acquire_at(path, 10s));
    });
    // Bounded only so that a broken kernel view cannot hang the run.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while ((waiter_tid == 0 || !in_connect(waiter_tid)) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    const bool probing = in_connect(waiter_tid);
    ::unlink(path.c_str());
    ::close(holder);
    waiter.join();
    ::close(queued);
    ASSERT_TRUE(probing) << "the waiter never reached its probe";

    ASSERT_TRUE(result->ok()) << result->error().text;
    EXPECT_TRUE(result->value());
    EXPECT_TRUE(fs::is_socket(path));
}

TEST(InstanceLock, AnotherUsersSocketIsNeverTakenForOurHolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    struct Case {
        const char* what;
        bool listening;
        bool ours_by_file;  // the file handed to us, the listener still the other user's
        std::string says;
    } cases[] = {
        {"a live listener", true, false, "belongs to another user (uid 65534)"},
        {"a socket nobody listens on", false, false, "belongs to another user (uid 65534)"},
        {"our file served by another user", true, true, "is served by a process of another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Shaped like the shared temporary folder: anyone may create, only
        // the owner may remove.
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
        auto path = dir / "quillmarrow-0.sock";
        qmtest::OtherUsersSocket other(path, c.listening);
        if (c.ours_by_file) {
            ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
        }

        auto r = Instance::acquire_at(path, 0ms);
        ASSERT_FALSE(r.ok()) << "the other user's socket was taken for a holder of ours";
        EXPECT_EQ(r.error().kind, qm::ErrorKind::PermissionDenied);
        EXPECT_EQ(r.error().text, "\"" + path.string() + "\" " + c.says);
        EXPECT_TRUE(fs::is_socket(path)) << "what is not ours stays";
    }
}

TEST(InstanceShow, OnlyAFirstByteOfSReachesTheCallback) {
    TempDir dir;
    auto path = dir / "q.sock";
    Instance held = take(path);
    auto shows = std::make_shared<Shows>();
    held.on_show_requested(shows->callback(shows));

    // Served one after another: once the last request is seen, the earlier
    // ones have been handled too.
    send_and_close(path, "x");
    send_and_close(path, "");
    send_and_close(path, "sxyz");
    ASSERT_TRUE(shows->wait_for(1));
    send_and_close(path, "s");
    ASSERT_TRUE(shows->wait_for(2));
    send_and_close(path, "xs");
    send_and_close(path, "s");
    ASSERT_TRUE(shows->wait_for(3));
    EXPECT_EQ(shows->settled(), 3);
}

TEST(InstanceShow, ASilentClientDoesNotHoldUpLaterRequests) {
    TempDir dir;
    auto path = dir / "q.sock";
    Instance held = take(path);
    auto shows = std::make_shared<Shows>();
    held.on_show_requested(shows->callback(shows));

    int silent = connect_to(path);
    ASSERT_GE(silent, 0);
    send_and_close(path, "s");
    EXPECT_TRUE(shows->wait_for(1, 6s));
    ::close(silent);
}

TEST(InstanceShow, RequestsFromAnotherUserAreIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    auto path = dir / "q.sock";
    Instance held = take(path);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    auto shows = std::make_shared<Shows>();
    held.on_show_requested(shows->callback(shows));

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only async-signal-safe calls in the child.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.native().size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        // The holder may close the connection before the byte goes out.
        if (::send(fd, "s", 1, MSG_NOSIGNAL) != 1 && errno != EPIPE && errno != ECONNRESET) ::_exit(12);
        ::close(fd);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user's client could not send its request";

    send_and_close(path, "s");
    ASSERT_TRUE(shows->wait_for(1));
    EXPECT_EQ(shows->settled(), 1);
}

}  // namespace

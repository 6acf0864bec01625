/*
 * Tests for the Linux elevation helpers: reading CAP_NET_ADMIN out of a process status text,
 * judging whether the running process is elevated, putting a wait status into words, and
 * relaunching the program after granting it capabilities through pkexec. The relaunch tests use a
 * Relauncher whose environment, own-executable lookup and start are swapped for stubs, while a
 * fake pkexec script placed first in PATH logs its arguments and ends as each case says. The last
 * test keeps the real start, to check what the started process inherits.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "sys/linux/elevation.hpp"
#include "sys/linux/fs_read.hpp"

namespace {

namespace elevation = qm::sys::linux::elevation;
using qmtest::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The cases fix the parsing rules: only the first CapEff line counts, it must begin the line with
// that exact case, and its value is hex of at most sixteen digits with at most one leading plus,
// with spaces and a carriage return trimmed. Anything else reads as not elevated.
TEST(Elevation, CapEffLine) {
    struct Case {
        const char* status;
        bool want;
    } cases[] = {
        {"Name:\tquillmarrow\nCapEff:\t0000000000001000\n", true},        // CAP_NET_ADMIN alone
        {"CapEff:\t0000000000002000\n", false},                          // CAP_NET_RAW alone
        {"CapEff:\t000001ffffffffff\n", true},                           // root's full set
        {"CapEff:\t0000000000000000\n", false},
        {"CapEff:\t+1000", true},                                        // a leading "+", no final line feed
        {"CapEff:\t0x1000\n", false},
        {"CapEff:\t-1000\n", false},
        {"CapEff:\t++1000\n", false},
        {"CapEff:\t\n", false},
        {"CapEff:\t1000 1000\n", false},
        {"CapEff:\t10000000000001000\n", false},                         // beyond 64 bits
        {"CapEff:\tFFFFFFFFFFFFFFFF\n", true},
        {"CapEff:  1000  \r\nX: 1\n", true},                             // trimmed, carriage return dropped
        {"CapEff:\t0\nCapEff:\t1000\n", false},                          // only the first line counts
        {"CapEff:\tzz\nCapEff:\t1000\n", false},
        {"CapPrm:\t1000\nCapBnd:\t1000\n", false},
        {" CapEff:\t1000\n", false},
        {"capeff:\t1000\n", false},
        {"", false},
    };
    // The status text is streamed on failure so the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(elevation::net_admin_in_status(c.status), c.want) << c.status;
}

TEST(Elevation, AnUnprivilegedProcessIsNotElevated) {
    // A non-root run can check directly; as root, the check runs in a child that first gives up
    // its ids.
    if (::geteuid() != 0) {
        EXPECT_FALSE(elevation::is_elevated());
        return;
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group ids are changed before the user ids, since after giving up root the process
        // may no longer change its group. Exit code 10 marks a setup failure, apart from the 0 or
        // 1 verdict.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        ::_exit(elevation::is_elevated() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A raw wait status keeps the exit code in bits 8 to 15, the signal in the low seven bits, and
// 0x80 as the core-dump flag, so 3 << 8 means exit 3.
TEST(Elevation, WaitStatusInWords) {
    struct Case {
        int status;
        const char* want;
    } cases[] = {
        {1 << 8, "exit status: 1"},
        {3 << 8, "exit status: 3"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
    };
    for (const auto& c : cases) EXPECT_EQ(elevation::describe_wait_status(c.status), c.want);
}

// A fake `pkexec` first in PATH that records its arguments and ends as told,
// and a relaunch whose start is recorded instead of run.
class Relaunch : public ::testing::Test {
protected:
    // PATH gets the temp bin folder put in front, so a fake pkexec written there is found before
    // any real one; TearDown puts the old PATH back.
    void SetUp() override {
        const char* p = std::getenv("PATH");
        old_path_ = p ? p : "";
        dir_.mkdir("bin");
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
        how_ = elevation::Relauncher::system();
        // Only APPIMAGE is answered, from appimage_, so each test controls whether the program
        // looks like an AppImage.
        how_.env = [this](const std::string& name) -> std::optional<std::string> {
            if (name == "APPIMAGE") return appimage_;
            return std::nullopt;
        };
        how_.own_exe = [this]() -> qm::Result<fs::path> { return exe_; };
        // Starts are recorded in started_ as the executable followed by its arguments, instead of
        // running anything.
        how_.start = [this](const fs::path& exe, const std::vector<std::string>& args) -> qm::Status {
            started_.push_back(exe.string());
            started_.insert(started_.end(), args.begin(), args.end());
            return {};
        };
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    // The script writes each argument it got on its own line to pkexec.log, then runs the given
    // ending. Mode 0755 makes it executable.
    void fake_pkexec(const std::string& ending) {
        auto script = dir_.write("bin/pkexec",
                                 "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log().string() + "'\n" + ending + "\n");
        ::chmod(script.c_str(), 0755);
    }
    fs::path log() const { return dir_ / "pkexec.log"; }
    // "(not run)" stands in when the log was never written.
    std::string logged() const { return qm::sys::linux::read_file(log()).value_or("(not run)"); }

    TempDir dir_;
    std::string old_path_;
    std::optional<std::string> appimage_;
    // The space in the path checks that it reaches pkexec as one argument.
    fs::path exe_ = "/opt/quill marrow/quillmarrow";
    std::vector<std::string> started_;
    elevation::Relauncher how_;
};

TEST_F(Relaunch, GrantsThenStartsWithTheGivenArgumentsOnly) {
    fake_pkexec("exit 0");
    auto r = elevation::relaunch_elevated("--elevated --turn-on", how_);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(logged(), "setcap\ncap_net_admin,cap_net_raw+ep\n/opt/quill marrow/quillmarrow\n");
    EXPECT_EQ(started_, (std::vector<std::string>{exe_.string(), "--elevated", "--turn-on"}));

    started_.clear();
    // Runs of spaces, tabs and line feeds all split the arguments, and leading or trailing
    // whitespace adds none.
    ASSERT_TRUE(elevation::relaunch_elevated("  --elevated \t\n --turn-on ", how_).ok());
    EXPECT_EQ(started_, (std::vector<std::string>{exe_.string(), "--elevated", "--turn-on"}));
}

// Exit codes 126 and 127 both read as a cancelled prompt. Other endings keep the
// describe_wait_status wording, and "kill -9 $$" kills the script's own shell so that the ending
// is a signal.
TEST_F(Relaunch, PkexecEndingsBecomeErrors) {
    struct Case {
        const char* ending;
        const char* text;
    } cases[] = {
        {"exit 126", "the permission prompt was cancelled"},
        {"exit 127", "the permission prompt was cancelled"},
        {"exit 1", "setcap failed (exit status: 1)"},
        {"exit 255", "setcap failed (exit status: 255)"},
        {"kill -9 $$", "setcap failed (signal: 9 (SIGKILL))"},
    };
    for (const auto& c : cases) {
        fake_pkexec(c.ending);
        auto r = elevation::relaunch_elevated("--elevated --turn-on", how_);
        ASSERT_FALSE(r.ok()) << c.ending;
        EXPECT_EQ(r.error().kind, qm::ErrorKind::Other) << c.ending;
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_TRUE(started_.empty()) << c.ending;
    }
}

TEST_F(Relaunch, RefusalsBeforeAnythingRuns) {
    fake_pkexec("exit 0");

    // Any value of APPIMAGE, the empty one included, refuses with Unsupported.
    appimage_ = "";  // set, even to nothing
    auto r = elevation::relaunch_elevated("--elevated --turn-on", how_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, qm::ErrorKind::Unsupported);
    EXPECT_EQ(r.error().text, "the AppImage can't be given network permissions: install the .deb, or run it with sudo");

    appimage_.reset();
    // A failing own_exe lookup comes back with its error text unchanged.
    how_.own_exe = []() -> qm::Result<fs::path> { return qm::Error::os(ENOENT); };
    r = elevation::relaunch_elevated("--elevated --turn-on", how_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, qm::Error::os(ENOENT).text);

    // Both refusals happen before pkexec runs and before any start.
    EXPECT_EQ(logged(), "(not run)");
    EXPECT_TRUE(started_.empty());
}

TEST_F(Relaunch, MissingPkexecIsAStartError) {
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);  // an empty folder only
    auto r = elevation::relaunch_elevated("--elevated --turn-on", how_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, qm::ErrorKind::NotFound);
    EXPECT_EQ(r.error().text, "couldn't run pkexec: " + qm::Error::os(ENOENT).text);
    EXPECT_TRUE(started_.empty());
}

TEST_F(Relaunch, TheRealStartRunsTheExecutableDetached) {
    fake_pkexec("exit 0");
    auto args = dir_ / "args.txt";
    auto sigs = dir_ / "signals.txt";
    // The mask is read by a command the script starts (grep of its own
    // status), which inherits what the script was started with; the shell's
    // own status is not read, as the shell blocks signals while it forks.
    auto exe = dir_.write("fake quillmarrow",
                          "#!/bin/sh\ngrep -E '^Sig(Blk|Ign):' /proc/self/status > '" + sigs.string() + "'\n" +
                              "printf '%s\\n' \"$@\" > '" + args.string() + ".part'\nmv '" + args.string() +
                              ".part' '" + args.string() + "'\n");
    ::chmod(exe.c_str(), 0755);
    auto how = elevation::Relauncher::system();
    how.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    how.own_exe = [&]() -> qm::Result<fs::path> { return exe; };

    // The child does not inherit this thread's blocked signals or an ignored SIGPIPE.
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    auto r = elevation::relaunch_elevated("--elevated --turn-on", how);
    ::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Polls for up to 100 × 50 ms, that is five seconds.
    for (int i = 0; i < 100 && !fs::exists(args); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(qm::sys::linux::read_file(args).value_or("(not started)"), "--elevated\n--turn-on\n");
    auto sig_text = qm::sys::linux::read_file(sigs).value_or("");
    auto mask_of = [&](const std::string& key) {
        auto at = sig_text.find(key);
        // A missing key yields all bits set, so the checks below fail rather than pass.
        return at == std::string::npos ? ~0ull : std::stoull(sig_text.substr(at + key.size()), nullptr, 16);
    };
    // In /proc status masks, signal n is bit n − 1.
    EXPECT_EQ(mask_of("SigBlk:") & (1ull << (SIGUSR1 - 1)), 0u) << sig_text;
    EXPECT_EQ(mask_of("SigIgn:") & (1ull << (SIGPIPE - 1)), 0u) << sig_text;

    // An executable that cannot be started: its error comes back unchanged.
    ::chmod(exe.c_str(), 0644);
    r = elevation::relaunch_elevated("--elevated --turn-on", how);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, qm::ErrorKind::PermissionDenied);
    EXPECT_EQ(r.error().text, qm::Error::os(EACCES).text);
}

}  // namespace

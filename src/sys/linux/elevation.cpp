/*
 * Decides whether the process holds CAP_NET_ADMIN and, when it does not, obtains it by running
 * pkexec setcap on its own executable and then starting that executable anew. The check parses the
 * CapEff line of /proc/self/status as a hexadecimal number. The relaunch goes through a
 * Relauncher; system() binds its environment lookup, its executable lookup and its start step to
 * env_var, current_exe and start_detached. pkexec itself is always run through spawn and wait_for.
 * Each failing step comes back as an Error worded for the user.
 */
#include "sys/linux/elevation.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/text.hpp"
#include "sys/linux/current_exe.hpp"
#include "sys/linux/fs_read.hpp"

extern char** environ;

namespace qm::sys::linux::elevation {

namespace {

constexpr uint64_t kNetAdmin = uint64_t{1} << 12;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Accepts hex digits of either case, up to 64 bits. A v above UINT64_MAX >> 4 would lose its top
// digit in the shift, so a seventeenth significant digit fails rather than wraps. Text that is
// empty after the optional '+' fails too.
bool parse_hex(std::string_view s, uint64_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        if (v > (UINT64_MAX >> 4)) return false;
        v = v << 4 | d;
    }
    out = v;
    return true;
}

// Splits at runs of white space and drops empty pieces: " -a  b\n" gives {"-a", "b"}.
std::vector<std::string> split_white(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The pointers point into the strings of args, so args must outlive argv and keep its strings
// unchanged; the final null ends the list, as spawn expects.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Starts a program with inherited streams, environment and working folder.
// `search` looks the name up in PATH. Returns the child's id.
Result<pid_t> spawn(const std::string& program, std::vector<std::string> args, bool search) {
    // args is taken by value, so argv points into this copy, which lives until the spawn call
    // returns.
    auto argv = argv_of(args);
    // The child starts with no blocked signals and SIGPIPE at its default,
    // whatever the calling thread or this process has set for themselves.
    posix_spawnattr_t attr;
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return Error::os(rc);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = search ? ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ)
                    : ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error::os(rc);
    return pid;
}

Result<int> wait_for(pid_t pid) {
    int status = 0;
    for (;;) {
        // waitpid returns the pid once the child has ended. An interruption by a signal leads to
        // another wait, and any other failure is returned.
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return Error::last_os();
    }
}

// The executable's path serves as argv[0]. The child's id is dropped and nothing waits for the
// child, so this returns as soon as the child has started.
Status start_detached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = spawn(exe.string(), std::move(argv), false);
    if (!pid) return std::move(pid).error();
    return {};
}

}  // namespace

// Works line by line and allows a CR before each LF; only the first CapEff line decides.
// "CapEff:\t0000000000001000" parses to 0x1000, which has bit 12 set, so the result is true. Text
// that won't parse there gives false.
bool net_admin_in_status(std::string_view status) {
    while (!status.empty()) {
        size_t end = status.find('\n');
        std::string_view line = status.substr(0, end);
        status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 7) != "CapEff:") continue;
        uint64_t caps = 0;
        if (!parse_hex(trim_ascii(line.substr(7)), caps)) return false;
        return (caps & kNetAdmin) != 0;
    }
    return false;
}

// A status file that is missing or can't be read counts as not elevated.
bool is_elevated() {
    auto text = read_file("/proc/self/status");
    return text && net_admin_in_status(*text);
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string out = format("signal: {}", sig);
        // sigabbrev_np gives the name without its SIG prefix, or null for an unknown number; a
        // child killed by signal 9 yields "signal: 9 (SIGKILL)".
        if (const char* abbrev = ::sigabbrev_np(sig)) out += format(" (SIG{})", abbrev);
        if (WCOREDUMP(status)) out += " (core dumped)";
        return out;
    }
    // A status that is neither an exit nor a kill, such as a stopped child's, is shown as the raw
    // number.
    return format("wait status: {}", status);
}

Relauncher Relauncher::system() {
    return Relauncher{&env_var, &current_exe, &start_detached};
}

Status relaunch_elevated(std::string_view args) { return relaunch_elevated(args, Relauncher::system()); }

Status relaunch_elevated(std::string_view args, const Relauncher& how) {
    // Checked first, so nothing is spawned and no prompt is shown when running as an AppImage.
    if (how.env("APPIMAGE")) {
        return Error(ErrorKind::Unsupported,
                     "the AppImage can't be given network permissions: install the .deb, or run it with sudo");
    }
    auto exe = how.own_exe();
    if (!exe) return std::move(exe).error();

    // pkexec is looked up in PATH, and setcap gets the executable's path as returned by own_exe.
    auto pid = spawn("pkexec", {"pkexec", "setcap", kCapabilities, exe->string()}, true);
    if (!pid) return pid.error().wrapped(format("couldn't run pkexec: {}", pid.error().text));
    auto status = wait_for(*pid);
    if (!status) return status.error().wrapped(format("couldn't run pkexec: {}", status.error().text));
    // Only a normal exit with code 0 goes on. Any other code, or a death by a signal, becomes an
    // error naming the wait status.
    if (WIFEXITED(*status)) {
        int code = WEXITSTATUS(*status);
        // pkexec's codes for a dismissed prompt and a refused authorisation.
        if (code == 126 || code == 127) return Error(ErrorKind::Other, "the permission prompt was cancelled");
        if (code != 0) return Error(ErrorKind::Other, format("setcap failed ({})", describe_wait_status(*status)));
    } else {
        return Error(ErrorKind::Other, format("setcap failed ({})", describe_wait_status(*status)));
    }

    // The fresh copy is started only after setcap has succeeded, so its executable file already
    // carries the capabilities.
    return how.start(*exe, split_white(args));
}

}  // namespace qm::sys::linux::elevation

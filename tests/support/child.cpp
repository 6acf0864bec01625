/*
 * Child forks and execs a command with exactly the given environment, stdin on /dev/null, and
 * stdout and stderr appended to one file. The child runs in a new process group of its own. wait
 * polls waitpid and caches the status; running, kill and the destructor all go through it, so the
 * child is never reaped twice. The helpers below read /proc: processes lists each pid with its
 * parent and name, family walks down from a root, and the two public functions sum VmRSS or
 * collect names over that tree.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qmtest {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& output_file) {
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    // The pointers point into argv and vars, which stay alive until execvpe runs. execvpe looks
    // argv[0] up on this process's PATH but gives the program only cenv.
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : vars) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // 125 marks a failed setup and 127 a failed exec. Append mode lets several children share
        // one file.
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(125);
        ::setpgid(0, 0);
        ::execvpe(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
}

Child::~Child() { kill(); }

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    // A cached status is returned at once, and a pid from a failed fork has nothing to wait for.
    if (status_ || pid_ <= 0) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            // Example: exit(1) gives 1, and a SIGKILL gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A zero limit makes wait one non-blocking check, which also reaps and caches a child that has
// already ended.
bool Child::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

void Child::kill() {
    // Once the child is reaped its pid may be reused, so nothing is sent after status_ is set.
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // The group kill above reaches processes the child started in the group that setpgid made. The
    // direct kill covers a child that has not yet run setpgid. This wait then reaps the child, for
    // up to ten seconds.
    wait(std::chrono::seconds(10));
}

namespace {

// (pid, parent pid, name) of every process.
std::vector<std::tuple<pid_t, pid_t, std::string>> processes() {
    std::vector<std::tuple<pid_t, pid_t, std::string>> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        // Only all-digit entries are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The name lies between the first ( and the last ), since a name may itself contain
        // parentheses. The state and the parent pid follow that ).
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // close + 2 skips the ) and the space after it.
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        out.emplace_back(std::stoi(name), parent, text.substr(open + 1, close - open - 1));
    }
    return out;
}

std::vector<pid_t> family(pid_t root, std::vector<std::string>* names) {
    auto all = processes();
    std::vector<pid_t> members{root};
    // members grows while it is walked, so grandchildren are found through their parents' entries.
    // The root is first and gets no name.
    for (size_t i = 0; i < members.size(); ++i) {
        for (const auto& [pid, parent, name] : all) {
            if (parent == members[i]) {
                members.push_back(pid);
                if (names) names->push_back(name);
            }
        }
    }
    return members;
}

}  // namespace

long resident_kib_with_descendants(pid_t root) {
    long total = 0;
    for (pid_t pid : family(root, nullptr)) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // A line such as "VmRSS:    1234 kB" yields 1234, because stol skips the spaces and
            // stops at kB. A process that ended after the listing adds nothing.
            if (line.rfind("VmRSS:", 0) == 0) total += std::stol(line.substr(6));
        }
    }
    return total;
}

std::vector<std::string> descendant_names(pid_t root) {
    std::vector<std::string> names;
    family(root, &names);
    return names;
}

}  // namespace qmtest

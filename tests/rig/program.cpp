/*
 * The constructor builds a command line from ip netns exec, env -i, the given variables, the
 * launcher and the executable. It forks that command with stdin on /dev/null and stdout and stderr
 * on two pipes, then starts a reader thread on the pipes' read ends. The reader fills out_, err_
 * and lines_ under mutex_, and the accessors copy them out under the same lock, so each wait polls
 * snapshots. wait_exit reaps the process, stores code_ and waits briefly for eof_. The destructor
 * kills the process only when no code is stored, sets reaped_ so the reader stops, and joins the
 * reader.
 */
#include "rig/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace qmtest {

using namespace std::chrono_literals;

Program::Program(const std::string& ns, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::vector<std::string>& launcher) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "env", "-i"};
    // env -i starts from an empty environment, so only these variables and the sanitizer options
    // below reach the program.
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    // A sanitizer build of the program reads its options like this process.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = ::getenv(name);
        // A value given in env wins over this process's own.
        if (value && !env.count(name)) argv.push_back(std::string(name) + "=" + value);
    }
    argv.insert(argv.end(), launcher.begin(), launcher.end());
    argv.push_back(QM_EXECUTABLE);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // cargv points into the strings of argv, which stay alive until the child's execvp.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int out[2], err[2];
    // With O_CLOEXEC the original pipe ends close at exec, while the dup2 copies on 1 and 2 lack
    // the flag. Only those copies reach the program.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // `ip netns exec` and `env` replace themselves, so this process
        // becomes the program and receives the signals sent to pid_.
        int null = ::open("/dev/null", O_RDONLY);
        // 125 marks a failed setup in the child and 127 a failed exec; either comes back as the
        // code from wait_exit.
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(125);
        ::execvp(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The write ends are closed before this check, including when fork failed. If the parent kept
    // its copies, the reader would never see end of file.
    if (pid_ < 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("fork failed");
    }
    // The reader owns both read ends and closes them itself.
    reader_ = std::thread([this, o = out[0], e = err[0]] { read(o, e); });
}

Program::~Program() {
    // Only a process not yet reaped by wait_exit is killed and reaped here; once code_ is set, the
    // pid may belong to another process.
    if (!code_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Set after the kill so the reader's two-second grace starts now; the join then waits for the
    // reader to finish.
    reaped_ = true;
    reader_.join();
}

std::vector<Program::Line> Program::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string Program::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Program::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

void Program::signal(int sig) const { ::kill(pid_, sig); }

// done sees a fresh copy of all lines every 50 ms. It is tried before the deadline check, so a
// zero limit still checks once.
bool Program::wait_for(const std::function<bool(const std::vector<Line>&)>& done, Clock::duration limit) const {
    auto until = Clock::now() + limit;
    for (;;) {
        if (done(lines())) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
}

bool Program::wait_for_lines(size_t count, Clock::duration limit) const {
    return wait_for([count](const auto& lines) { return lines.size() >= count; }, limit);
}

std::optional<int> Program::wait_exit(Clock::duration limit) {
    if (code_) return code_;
    auto until = Clock::now() + limit;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    // Example: exit(3) gives 3, and death by SIGKILL (9) gives 137.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The pipes end with the process; give the reader a moment to drain.
    for (auto drained = Clock::now() + 2s; !eof_ && Clock::now() < drained;) std::this_thread::sleep_for(10ms);
    return code_;
}

void Program::read(int out, int err) {
    std::string partial;
    std::optional<Clock::time_point> give_up;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    // Counts the pipes not yet at end of file.
    int open = 2;
    while (open > 0) {
        // Something that inherited the pipes could keep them open after
        // the program is gone; stop reading shortly after it was reaped.
        if (reaped_ && !give_up) give_up = Clock::now() + 2s;
        if (give_up && Clock::now() > *give_up) break;
        // A failed poll, such as an interrupted one, is retried. The 100 ms timeout lets the grace
        // check run even when nothing arrives.
        if (::poll(fds, 2, 100) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, whose result of 0 or -1 closes that pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::lock_guard lock(mutex_);
            if (i == 1) {
                err_.append(buf, n);
                continue;
            }
            out_.append(buf, n);
            partial.append(buf, n);
            // Each complete line moves from partial into lines_, stamped with the time it was
            // split off. A trailing piece without a newline stays in partial until its newline
            // arrives.
            for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
                lines_.push_back({Clock::now(), partial.substr(0, nl)});
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    // Set last, after the pipes are closed, so the drain loop in wait_exit finds all output
    // stored.
    eof_ = true;
}

std::string Program::sanitizer_report() const {
    auto text = err();
    // Returns all of standard error, not only the marked lines, so the text around each report is
    // kept.
    return sanitizer_reports(text).empty() ? std::string() : text;
}

std::string sanitizer_reports(const std::string& err) {
    std::string found;
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        // Each occurrence of a mark adds the text from the mark to the end of its line. Results
        // are grouped by mark, not by position. Example: "x runtime error: bad\n" adds "runtime
        // error: bad\n".
        for (size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
            size_t end = err.find('\n', at);
            found += err.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
        }
    }
    return found;
}

}  // namespace qmtest

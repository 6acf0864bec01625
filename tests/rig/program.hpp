// The real executable started inside a namespace with exactly the given
// environment (plus the sanitizers' options of this process, when set) and
// an optional launcher, such as setpriv or prlimit, that replaces itself with
// it; its standard output is kept line by line with the time each line arrived, its
// standard error whole. Killed and reaped when the value goes away, pass or
// fail.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qmtest {

class Program {
public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        Clock::time_point at;
        std::string text;
    };

    Program(const std::string& ns, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::vector<std::string>& launcher = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::vector<Line> lines() const;
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

    void signal(int sig) const;

    // Waits until the lines so far satisfy `done`.
    bool wait_for(const std::function<bool(const std::vector<Line>&)>& done, Clock::duration limit) const;
    bool wait_for_lines(size_t count, Clock::duration limit) const;

    // The exit code (128 + the signal for a killed process), once the
    // program has ended and its output has been read to the end; none when
    // it is still running after `limit`.
    std::optional<int> wait_exit(Clock::duration limit);

    // Standard error whole when a sanitizer reported anything there, else
    // nothing.
    std::string sanitizer_report() const;

private:
    void read(int out, int err);

    pid_t pid_ = -1;
    std::optional<int> code_;
    std::atomic<bool> reaped_{false};
    std::atomic<bool> eof_{false};
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    std::string out_, err_;
    std::thread reader_;
};

// What a sanitizer reported on the program's standard error, if anything
// ("" when clean).
std::string sanitizer_reports(const std::string& err);

}  // namespace qmtest

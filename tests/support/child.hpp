// A child process started with exactly the given environment, its output
// sent to a file; killed and reaped when the value goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qmtest {

class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& output_file = "/dev/null");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (or 128 + signal) once it has ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();
    void kill();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Resident memory in KiB of the process and all its descendants.
long resident_kib_with_descendants(pid_t root);
// The descendants' process names (comm).
std::vector<std::string> descendant_names(pid_t root);

}  // namespace qmtest

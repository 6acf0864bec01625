// Loose reverse-path filtering while the engine runs: every IPv4 rp_filter
// file in strict mode ("1") is switched to loose mode ("2"), and exactly those
// files get "1" back when the change is released.
#pragma once

#include <filesystem>
#include <vector>

#include "common/error.hpp"

namespace qm::sys::linux {

class LooseRpFilter {
public:
    // Switches <conf>/<entry>/rp_filter from "1" to "2" for every entry of the
    // folder. A failure restores the files already switched and is returned.
    static Result<LooseRpFilter> apply(const std::filesystem::path& conf = "/proc/sys/net/ipv4/conf");

    LooseRpFilter(LooseRpFilter&& other) noexcept;
    LooseRpFilter& operator=(LooseRpFilter&& other) noexcept;
    LooseRpFilter(const LooseRpFilter&) = delete;
    LooseRpFilter& operator=(const LooseRpFilter&) = delete;
    // Writes "1" back into every switched file; failures are ignored.
    ~LooseRpFilter();

    // The files switched, in the order switched.
    const std::vector<std::filesystem::path>& paths() const { return paths_; }

private:
    LooseRpFilter() = default;
    void restore() noexcept;

    std::vector<std::filesystem::path> paths_;
};

}  // namespace qm::sys::linux

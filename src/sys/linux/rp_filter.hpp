// Loose reverse-path filtering while the engine runs: every IPv4 rp_filter
// file in strict mode ("1") is switched to loose mode ("2"), and exactly those
// files get "1" back when the change is released. The change is written down
// in the runtime folder before it is made, so that when a process ends
// without releasing it, the next start can restore what it loosened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace qm::sys::linux {

class LooseRpFilter {
public:
    static constexpr const char* kConf = "/proc/sys/net/ipv4/conf";

    // Switches the system's strict filters, recorded in this network
    // namespace's record in the runtime folder.
    static Result<LooseRpFilter> apply();
    // Switches <conf>/<entry>/rp_filter from "1" to "2" for every entry of the
    // folder, having first written the entries to `record` (when given; a
    // record that cannot be written is a warning, and the change goes on
    // without one). A failure restores the files already switched and is
    // returned.
    static Result<LooseRpFilter> apply(const std::filesystem::path& conf,
                                       const std::optional<std::filesystem::path>& record = std::nullopt);

    // Undoes the change recorded at `record` by a process that ended without
    // releasing it: each recorded entry still in loose mode gets "1" back,
    // and the record goes. A record of a process that still runs is left
    // alone; one of an earlier boot is removed with nothing written; one
    // that is not this user's own regular file, or not a record, is ignored.
    // Returns the number of files restored. Never fails.
    static size_t restore_left_over();
    static size_t restore_left_over(const std::filesystem::path& record, const std::filesystem::path& conf);

    LooseRpFilter(LooseRpFilter&& other) noexcept;
    LooseRpFilter& operator=(LooseRpFilter&& other) noexcept;
    LooseRpFilter(const LooseRpFilter&) = delete;
    LooseRpFilter& operator=(const LooseRpFilter&) = delete;
    // Writes "1" back into every switched file (failures are ignored), then
    // removes the record.
    ~LooseRpFilter();

    // The files switched, in the order switched.
    const std::vector<std::filesystem::path>& paths() const { return paths_; }

private:
    LooseRpFilter() = default;
    void restore() noexcept;

    std::vector<std::filesystem::path> paths_;
    // Where the change is recorded, and the text written there.
    std::optional<std::filesystem::path> record_;
    std::string record_text_;
};

}  // namespace qm::sys::linux

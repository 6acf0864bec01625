// The record of a reverse-path-filter change, kept in the runtime folder for
// as long as the change lasts, so that a start after a crash can undo what
// the crashed process loosened: which boot and which process made the
// change, and the entries it moved from strict to loose mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sys::linux::rp_filter {

struct Record {
    std::string boot;      // the kernel's boot id
    uint32_t pid = 0;      // the process that made the change
    uint64_t started = 0;  // its start time, in clock ticks after boot (tells a reused pid apart)
    // Entry names of the conf folder ("all", "eth0"), in the order changed.
    std::vector<std::string> entries;

    friend bool operator==(const Record&, const Record&) = default;

    // This process in this boot, with no entries yet.
    static Record of_this_process();

    // One "key value" line per field and one "entry <name>" line per entry.
    std::string to_text() const;
    // None when the text is not such a record or an entry is not a plain
    // name (a record naming "../x" or "a/b" could reach other files).
    static std::optional<Record> parse(std::string_view text);

    // Whether the record was made during the current boot.
    bool this_boot() const;
    // Whether the process that made the record is still running.
    bool maker_running() const;
};

// Where the record of this network namespace lives in the runtime folder
// (each namespace has reverse-path filters of its own); none when the
// namespace cannot be named.
std::optional<std::filesystem::path> record_path();

// The most a record may hold.
inline constexpr size_t kMaxRecordBytes = 64 * 1024;

}  // namespace qm::sys::linux::rp_filter

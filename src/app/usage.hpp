// Today's byte count: the bytes all links carried on the current local
// calendar day, kept in "usage.json" so that it survives a restart on the
// same day.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::app {

// A local calendar day; compared field by field, never as an instant.
struct LocalDate {
    uint16_t year = 0;
    uint16_t month = 0;  // 1..12
    uint16_t day = 0;    // 1..31

    friend bool operator==(const LocalDate&, const LocalDate&) = default;

    // Today in the process's time zone.
    static LocalDate today();
};

struct Usage {
    // The day `bytes` belongs to; (0, 0, 0), which is never a real day, in
    // the empty record.
    LocalDate date;
    uint64_t bytes = 0;

    friend bool operator==(const Usage&, const Usage&) = default;

    // Reads the file; never fails. Anything wrong gives the empty record.
    static Usage load(const std::filesystem::path& path);
    // The record held by a file's text, or none when anything in it is wrong.
    static std::optional<Usage> parse(std::string_view text);

    // Rewrites the file (through "usage.json.tmp"); errors are ignored. A
    // file there that `load` could not read is moved aside first, never lost.
    void save(const std::filesystem::path& path) const;
    // The file's text: compact, no white space, no final line feed.
    std::string to_file_text() const;

    // Adds one tick's traffic: to today's count when the record is today's,
    // else the record starts over on today with just this delta.
    void count(uint64_t delta, LocalDate today);
    void count(uint64_t delta) { count(delta, LocalDate::today()); }

    // The count when the record is today's, else 0.
    uint64_t today_bytes(LocalDate today) const { return date == today ? bytes : 0; }
    uint64_t today_bytes() const { return today_bytes(LocalDate::today()); }
};

}  // namespace qm::app

/*
 * Tests the daily usage record: its compact file text, save and load through a temporary
 * directory, the text forms parse accepts and rejects, and how count and today_bytes treat the
 * day. parse gives nothing on any fault. load turns that, or a missing file, into the empty record
 * Usage{}.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "app/usage.hpp"
#include "support/temp_dir.hpp"
#include "sys/linux/fs_read.hpp"

namespace {

using qm::app::LocalDate;
using qm::app::Usage;
using qmtest::TempDir;

TEST(UsageFile, CompactTextRoundTrips) {
    // The largest uint64 value, to show the byte count is written out in full.
    Usage u{LocalDate{2024, 5, 17}, 18446744073709551615u};
    EXPECT_EQ(u.to_file_text(), "{\"date\":[2024,5,17],\"bytes\":18446744073709551615}");
    EXPECT_EQ(Usage{}.to_file_text(), "{\"date\":[0,0,0],\"bytes\":0}");

    TempDir dir;
    auto path = dir / "cfg/usage.json";
    // The cfg subdirectory does not exist yet, so save has to create it, and it leaves no
    // usage.json.tmp behind.
    u.save(path);
    EXPECT_EQ(qm::sys::linux::read_file(path).value_or(""), u.to_file_text());
    EXPECT_FALSE(std::filesystem::exists(dir / "cfg/usage.json.tmp"));
    EXPECT_EQ(Usage::load(path), u);
}

// Key order and spacing are free, unknown keys are skipped, and a bare [date, bytes] array is
// accepted too.
TEST(UsageFile, AcceptedForms) {
    struct Case {
        const char* text;
        Usage want;
    } cases[] = {
        {"{\"bytes\": 7, \"date\": [2024, 1, 31]}", {{2024, 1, 31}, 7}},
        {"\n{\"x\": {\"y\": [1]}, \"date\":[65535,0,0],\"bytes\":0}\r\n", {{65535, 0, 0}, 0}},
        {"[[2023, 12, 31], 42]", {{2023, 12, 31}, 42}},
    };
    for (const auto& c : cases) {
        auto got = Usage::parse(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(UsageFile, AnyFaultGivesTheEmptyRecord) {
    // The rejected forms are: a missing field; a negative, fractional or over-2^64 byte count; a
    // date that is not three integers or has a field above 65535; a duplicate key; trailing text;
    // null; and arrays of the wrong length.
    const char* cases[] = {
        "",
        "{\"date\": [2024, 5, 17]}",
        "{\"bytes\": 5}",
        "{\"date\": [2024, 5, 17], \"bytes\": -1}",
        "{\"date\": [2024, 5, 17], \"bytes\": 1.5}",
        "{\"date\": [2024, 5, 17], \"bytes\": 18446744073709551616}",
        "{\"date\": [2024, 5], \"bytes\": 1}",
        "{\"date\": [2024, 5, 17, 1], \"bytes\": 1}",
        "{\"date\": [65536, 5, 17], \"bytes\": 1}",
        "{\"date\": [2024, \"5\", 17], \"bytes\": 1}",
        "{\"date\": {\"y\": 2024}, \"bytes\": 1}",
        "{\"date\": [2024, 5, 17], \"bytes\": 1, \"bytes\": 2}",
        "{\"date\": [2024, 5, 17], \"bytes\": 1} 0",
        "{\"date\": [2024, 5, 17], \"bytes\": null}",
        "[[2024, 5, 17]]",
        "[[2024, 5, 17], 1, 2]",
        "7",
    };
    for (const char* text : cases) EXPECT_FALSE(Usage::parse(text)) << text;

    TempDir dir;
    // A file that fails to parse and a missing file both load as the empty record.
    EXPECT_EQ(Usage::load(dir.write("usage.json", "{\"date\":[2024,5,17]}")), Usage{});
    EXPECT_EQ(Usage::load(dir / "missing.json"), Usage{});
}

TEST(UsageCount, TodaysCountRules) {
    const LocalDate day{2024, 3, 9}, next{2024, 3, 10};

    Usage u;  // the empty record never matches a real day
    EXPECT_EQ(u.today_bytes(day), 0u);
    u.count(100, day);
    EXPECT_EQ(u, (Usage{day, 100}));
    // A zero delta leaves the count at 100, and 23 more make 123.
    u.count(0, day);
    u.count(23, day);
    EXPECT_EQ(u.today_bytes(day), 123u);

    // After midnight the old count no longer shows, and the first tick of the
    // new day starts over with that tick's whole delta.
    EXPECT_EQ(u.today_bytes(next), 0u);
    u.count(5, next);
    EXPECT_EQ(u, (Usage{next, 5}));

    // Dates compare field by field: a file from another month or year restarts too.
    Usage old{{2023, 3, 10}, 999};
    old.count(1, next);
    EXPECT_EQ(old, (Usage{next, 1}));
}

TEST(UsageCount, TodayFollowsTheLocalTimeZone) {
    // Two zones 26 hours apart never share a calendar day.
    const char* saved = std::getenv("TZ");
    std::string old = saved ? saved : "";
    ::setenv("TZ", "WEST12", 1);
    auto behind = LocalDate::today();
    ::setenv("TZ", "EAST-14", 1);
    auto ahead = LocalDate::today();
    // Restores TZ and calls tzset, so later tests see the original zone.
    if (saved) ::setenv("TZ", old.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();

    EXPECT_NE(behind, ahead);
    // Only loose ranges are checked, since the actual dates depend on when the test runs.
    EXPECT_GE(behind.month, 1);
    EXPECT_LE(ahead.month, 12);
    EXPECT_GE(behind.day, 1);
    EXPECT_LE(ahead.day, 31);
}

}  // namespace

// Saving the settings and usage files never loses what was on disk: a file
// that could not be read back is moved aside before the new one takes its
// place, reading never waits on or swallows something that is no small
// regular file, and the temporary file is never reached through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/persist.hpp"
#include "app/settings.hpp"
#include "app/usage.hpp"
#include "support/log_records.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using qm::app::Settings;
using qm::app::Usage;
using qmtest::TempDir;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in the folder that start with the prefix.
std::vector<fs::path> named(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    }
    return found;
}

// One of the two files: how it is read and saved, and the text of a save.
struct FileKind {
    std::string name;
    std::function<bool(const fs::path&)> loads_defaults;
    std::function<void(const fs::path&)> save;
    std::string saved_text;
    // Texts the reader refuses, each a common way a hand-edited file breaks.
    std::vector<std::string> broken;
};

FileKind settings_file() {
    Settings on = Settings::defaults();
    on.on = true;
    return {"settings.json",
            [](const fs::path& p) { return Settings::load(p) == Settings::defaults(); },
            [on](const fs::path& p) { on.save(p); },
            on.to_file_text(),
            {
                "{\"on\": true, \"links\": {\"eth0\": {\"weight\": 3}",  // cut short
                "{\"on\": true, \"sticky\": true,}",                        // trailing comma
                "{\"on\": true, \"on\": false}",                            // duplicate key
                "{\"on\": \"yes\"}",                                        // wrong type
                "\xEF\xBB\xBF{\"on\": true}",                               // byte-order mark
            }};
}

FileKind usage_file() {
    Usage today{{2024, 5, 17}, 123456};
    return {"usage.json",
            [](const fs::path& p) { return Usage::load(p) == Usage{}; },
            [today](const fs::path& p) { today.save(p); },
            today.to_file_text(),
            {
                "{\"date\":[2024,5,17],\"bytes\":12",
                "{\"date\":[2024,5,17],\"bytes\":12,}",
                "{\"date\":[2024,5,17],\"bytes\":12,\"bytes\":13}",
                "{\"date\":\"2024-05-17\",\"bytes\":12}",
                "\xEF\xBB\xBF{\"date\":[2024,5,17],\"bytes\":12}",
            }};
}

// Something a user may have at the file's path, and the check that it is
// still there, whole, under the name it was moved aside to.
struct Planted {
    std::string what;
    std::string cause;  // as the warning gives it
    std::function<void(const fs::path&)> plant;
    std::function<void(const fs::path& aside)> still_whole;
};

std::vector<Planted> plantings(const FileKind& kind) {
    std::vector<Planted> cases;
    for (const auto& text : kind.broken) {
        cases.push_back({"the text " + text, "the content is not valid", [text](const fs::path& p) { std::ofstream(p, std::ios::binary) << text; },
                         [text](const fs::path& aside) { EXPECT_EQ(slurp(aside), text); }});
    }
    cases.push_back({"a folder", "not a regular file",
                     [](const fs::path& p) {
                         fs::create_directories(p);
                         std::ofstream(p / "inside") << "kept";
                     },
                     [](const fs::path& aside) { EXPECT_EQ(slurp(aside / "inside"), "kept"); }});
    cases.push_back({"a FIFO", "not a regular file", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                     [](const fs::path& aside) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside))); }});
    cases.push_back({"a link to /dev/zero", "not a regular file", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
                     [](const fs::path& aside) { EXPECT_EQ(fs::read_symlink(aside), "/dev/zero"); }});
    cases.push_back({"a link to nothing", "a link to nothing", [](const fs::path& p) { fs::create_symlink("nowhere", p); },
                     [](const fs::path& aside) { EXPECT_EQ(fs::read_symlink(aside), "nowhere"); }});
    // Sparse: 300 MB that take no room on the disk.
    cases.push_back({"a 300 MB file", "larger than 1048576 bytes",
                     [](const fs::path& p) {
                         std::ofstream(p) << "{";
                         fs::resize_file(p, 300'000'000);
                     },
                     [](const fs::path& aside) {
                         EXPECT_EQ(fs::file_size(aside), 300'000'000u);
                         std::ifstream in(aside);
                         EXPECT_EQ(in.get(), '{');
                     }});
    return cases;
}

TEST(PersistSave, WhatCannotBeReadIsMovedAsideNotOverwritten) {
    for (const auto& kind : {settings_file(), usage_file()}) {
        for (const auto& c : plantings(kind)) {
            SCOPED_TRACE(kind.name + ": " + c.what);
            TempDir dir;
            const auto path = dir / kind.name;
            c.plant(path);

            auto began = std::chrono::steady_clock::now();
            EXPECT_TRUE(kind.loads_defaults(path));
            EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "reading must not wait or read it all";

            qmtest::LogRecords records(qm::log::Level::Warn);
            kind.save(path);
            EXPECT_EQ(slurp(path), kind.saved_text);
            auto aside = named(dir.path(), kind.name + ".bad-");
            ASSERT_EQ(aside.size(), 1u);
            c.still_whole(aside[0]);
            const std::string warning = "WARN quillmarrow_lib::app::persist moved the unreadable \"" + path.string() +
                                        "\" aside to \"" + aside[0].string() + "\": " + c.cause;
            EXPECT_EQ(records.take(), std::vector<std::string>{warning});
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (kind.name + ".tmp"))));

            // Said once: the file there now is the program's own.
            kind.save(path);
            EXPECT_TRUE(records.take().empty());
            EXPECT_EQ(named(dir.path(), kind.name + ".bad-").size(), 1u);
        }
    }
}

TEST(PersistSave, TheTemporaryFileIsNeverReachedThroughALink) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&, const fs::path& tmp)> plant;
        std::function<void(const TempDir&)> untouched;
    } cases[] = {
        {"a link to a file elsewhere",
         [](const TempDir& dir, const fs::path& tmp) {
             dir.write("elsewhere/victim", "precious");
             fs::create_symlink(dir / "elsewhere/victim", tmp);
         },
         [](const TempDir& dir) { EXPECT_EQ(slurp(dir / "elsewhere/victim"), "precious"); }},
        {"a link to where no file is",
         [](const TempDir& dir, const fs::path& tmp) {
             dir.mkdir("elsewhere");
             fs::create_symlink(dir / "elsewhere/created", tmp);
         },
         [](const TempDir& dir) { EXPECT_FALSE(fs::exists(dir / "elsewhere/created")); }},
        {"a file left by a save that died", [](const TempDir&, const fs::path& tmp) { std::ofstream(tmp) << "{\"on\""; },
         [](const TempDir&) {}},
    };
    for (const auto& kind : {settings_file(), usage_file()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(kind.name + ": " + c.what);
            TempDir dir;
            const auto path = dir / ("cfg/" + kind.name);
            const auto tmp = dir / ("cfg/" + kind.name + ".tmp");
            dir.mkdir("cfg");
            c.plant(dir, tmp);
            kind.save(path);
            EXPECT_EQ(slurp(path), kind.saved_text);
            EXPECT_FALSE(fs::is_symlink(path));
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
            c.untouched(dir);
        }
    }
}

// The new file is ready before anything at the target moves.
TEST(PersistSave, ATemporaryNameThatCannotBeClearedTouchesNothing) {
    TempDir dir;
    const auto path = dir.write("settings.json", "{\"on\": tru");
    dir.write("settings.json.tmp/inside", "x");
    qmtest::LogRecords records(qm::log::Level::Warn);
    settings_file().save(path);
    EXPECT_EQ(slurp(path), "{\"on\": tru");
    EXPECT_TRUE(named(dir.path(), "settings.json.bad-").empty());
    EXPECT_EQ(slurp(dir / "settings.json.tmp/inside"), "x");
    EXPECT_TRUE(records.take().empty());
}

TEST(PersistSave, EachUnreadableFileGetsANameOfItsOwn) {
    std::tm at{};
    at.tm_year = 2024 - 1900;
    at.tm_mon = 4;
    at.tm_mday = 17;
    at.tm_hour = 9;
    at.tm_min = 30;
    at.tm_sec = 5;
    EXPECT_EQ(qm::app::persist::aside_name("/c/settings.json", at), "/c/settings.json.bad-20240517-093005");
    EXPECT_EQ(qm::app::persist::aside_name("/c/settings.json", at, 2), "/c/settings.json.bad-20240517-093005-2");

    // Broken again and again within a second: no earlier copy is replaced.
    TempDir dir;
    const auto path = dir / "settings.json";
    std::vector<std::string> texts = {"{", "[", "{\"on\": 1}"};
    for (const auto& text : texts) {
        std::ofstream(path) << text;
        settings_file().save(path);
    }
    std::vector<std::string> kept;
    for (const auto& aside : named(dir.path(), "settings.json.bad-")) kept.push_back(slurp(aside));
    std::sort(kept.begin(), kept.end());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(kept, texts);
}

// A file that goes bad on every save leaves a few copies, not one per save.
TEST(PersistSave, OnlyTheNewestCopiesMovedAsideAreKept) {
    TempDir dir;
    const auto path = dir / "settings.json";
    // Copies of earlier days, and names that only look alike.
    for (const char* old : {"settings.json.bad-20200101-000000", "settings.json.bad-20200101-000000-2",
                            "settings.json.bad-20200101-000000-10"}) {
        dir.write(old, "old");
    }
    dir.write("usage.json.bad-20200101-000000", "usage");
    dir.write("settings.json.bad-notes", "notes");

    std::vector<std::string> texts = {"{1", "{2", "{3", "{4", "{5", "{6"};
    for (const auto& text : texts) {
        std::ofstream(path) << text;
        settings_file().save(path);
    }
    std::vector<std::string> kept;
    for (const auto& aside : named(dir.path(), "settings.json.bad-2")) kept.push_back(slurp(aside));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept.size(), qm::app::persist::kKeptAside);
    EXPECT_EQ(kept, std::vector<std::string>(texts.end() - qm::app::persist::kKeptAside, texts.end()));
    EXPECT_EQ(slurp(dir / "usage.json.bad-20200101-000000"), "usage");
    EXPECT_EQ(slurp(dir / "settings.json.bad-notes"), "notes");
    EXPECT_EQ(slurp(path), settings_file().saved_text);
}

// What the writer saves, the reader takes back: bytes past the reader's limit
// are never written over a good file.
TEST(PersistSave, TheWriterRefusesWhatTheReaderWouldRefuse) {
    namespace persist = qm::app::persist;
    auto readable = [](std::string_view text) { return persist::parse(text, 4).has_value(); };
    auto padded = [](size_t size) {
        std::string bytes = "{\"on\": true}";
        bytes.resize(size, ' ');
        return bytes;
    };
    TempDir dir;
    const auto path = dir / "settings.json";

    const auto most = padded(persist::kMaxFileBytes);
    persist::write(path, most, readable);
    EXPECT_EQ(persist::read(path).value_or(""), most);

    qmtest::LogRecords records(qm::log::Level::Warn);
    persist::write(path, padded(persist::kMaxFileBytes + 1), readable);
    EXPECT_EQ(persist::read(path).value_or(""), most) << "the last good file stays";
    EXPECT_EQ(records.take(), std::vector<std::string>{"WARN quillmarrow_lib::app::persist saving \"" + path.string() +
                                                       "\" failed: 1048577 bytes are more than the 1048576 a file "
                                                       "may hold"});
    EXPECT_TRUE(named(dir.path(), "settings.json.").empty()) << "no temporary file, nothing moved aside";
}

}  // namespace

// Reverse-path filter loosening on fixture trees shaped like
// /proc/sys/net/ipv4/conf.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "support/temp_dir.hpp"
#include "sys/linux/fs_read.hpp"
#include "support/log_records.hpp"
#include "sys/linux/rp_filter.hpp"
#include "sys/linux/rp_filter_record.hpp"

namespace {

using namespace qm;
using qm::sys::linux::LooseRpFilter;
using qm::sys::linux::rp_filter::Record;
namespace fs = std::filesystem;


// Fixture for a fake conf folder in a temp dir. entry writes <name>/rp_filter, value reads it back
// or gives "<unreadable>" when reading fails, and listed gives entries in directory order,
// unsorted.
struct Conf {
    qmtest::TempDir dir;
    fs::path root() const { return dir / "conf"; }
    void entry(const std::string& name, const std::string& value) const { dir.write("conf/" + name + "/rp_filter", value); }
    std::string value(const std::string& name) const {
        return sys::linux::read_file(root() / name / "rp_filter").value_or("<unreadable>");
    }
    // The entries in the order the folder lists them.
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
        return names;
    }
};

// Only a value that is 1 after trimming surrounding whitespace is loosened to 2. "1 1", "11",
// empty and a lone newline are left alone. Entries that are not folders, lack the file or hold a
// folder in its place do not make apply fail.
TEST(LooseRpFilter, OnlyStrictModeChangesAndExactlyThatIsRestored) {
    struct Case {
        const char* entry;
        const char* before;
        bool changes;
    } cases[] = {
        {"all", "1", true},       {"eth0", "1\n", true},  {"wlan0", " \t1 \n", true},
        {"default", "2", false},  {"lo", "0\n", false},   {"usb0", "1 1", false},
        {"wwan0", "11", false},   {"tun0", "", false},    {"bnep0", "\n", false},
    };
    Conf conf;
    std::set<fs::path> want;
    for (const auto& c : cases) {
        conf.entry(c.entry, c.before);
        if (c.changes) want.insert(conf.root() / c.entry / "rp_filter");
    }
    conf.dir.mkdir("conf/nofile");          // an entry without the file
    conf.dir.write("conf/stray", "1");       // not a folder
    conf.dir.mkdir("conf/odd/rp_filter");    // cannot be read as a file

    qmtest::LogRecords records;
    std::optional<LooseRpFilter> change;
    {
        // apply runs in its own scope and the change is moved out of it, so the only live
        // LooseRpFilter is the one in change.
        auto r = LooseRpFilter::apply(conf.root());
        ASSERT_TRUE(r.ok()) << r.error().text;
        change.emplace(std::move(r).value());
    }
    records.stop();

    // Comparing the sets and then the sizes shows that paths() lists each changed file exactly
    // once.
    EXPECT_EQ(std::set<fs::path>(change->paths().begin(), change->paths().end()), want);
    EXPECT_EQ(change->paths().size(), want.size());
    for (const auto& c : cases) EXPECT_EQ(conf.value(c.entry), c.changes ? "2" : c.before) << c.entry;
    EXPECT_EQ(records.lines(),
              std::vector<std::string>{"INFO quillmarrow_lib::sys::linux::rp_filter loosened reverse-path filtering on 3 entries"});

    // An interface that turns up while loosened is not the change's to restore.
    conf.entry("ppp0", "2");
    // Moving the change hands over the restoring; the husk restores nothing.
    LooseRpFilter moved = std::move(*change);
    change.reset();
    // Resetting the moved-from optional must restore nothing: the loosened entries still read 2.
    for (const auto& c : cases) EXPECT_EQ(conf.value(c.entry), c.changes ? "2" : c.before) << c.entry;
    { [[maybe_unused]] LooseRpFilter gone = std::move(moved); }

    // Restoring writes exactly 1, so eth0 and wlan0 come back as "1" without the newline or
    // whitespace they had before. ppp0 was never recorded and keeps its 2.
    for (const auto& c : cases) EXPECT_EQ(conf.value(c.entry), c.changes ? "1" : c.before) << c.entry;
    EXPECT_EQ(conf.value("ppp0"), "2");
}

TEST(LooseRpFilter, NothingStrictNothingLogged) {
    Conf conf;
    for (const char* e : {"all", "default", "eth0"}) conf.entry(e, "0\n");
    qmtest::LogRecords records;
    auto r = LooseRpFilter::apply(conf.root());
    records.stop();
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_TRUE(r->paths().empty());
    EXPECT_TRUE(records.lines().empty());
}

// The conf folder was never created, so apply returns the operating system's not-found error.
TEST(LooseRpFilter, MissingFolderIsAnError) {
    Conf conf;
    auto r = LooseRpFilter::apply(conf.root());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

TEST(LooseRpFilter, FailedWriteRestoresWhatWasChanged) {
    // A sealed memory file reads "1" but refuses to be truncated or written,
    // whoever asks (root included).
    int fd = ::memfd_create("rp_filter", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    ASSERT_EQ(::write(fd, "1\n", 2), 2);
    // The seals are added after the write, so the file still reads "1\n"; apply sees a strict
    // value and then fails to write it.
    ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);

    Conf conf;
    for (const char* e : {"all", "eth0", "wlan0"}) conf.entry(e, "1");
    // The test relies on apply visiting entries in the same directory order that listed() reports.
    auto order = conf.listed();
    // The second entry in listing order is the one that cannot be written.
    fs::remove(conf.root() / order[1] / "rp_filter");
    fs::create_symlink("/proc/self/fd/" + std::to_string(fd), conf.root() / order[1] / "rp_filter");

    auto r = LooseRpFilter::apply(conf.root());
    // The error returned is the failed write's, with its os code and text.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::PermissionDenied);
    EXPECT_EQ(r.error().text, "Operation not permitted (os error 1)");
    EXPECT_EQ(conf.value(order[0]), "1");  // changed, then set back
    EXPECT_EQ(conf.value(order[1]), "1\n");
    EXPECT_EQ(conf.value(order[2]), "1");  // never reached
}

TEST(LooseRpFilter, RestoreGoesOnPastAFailure) {
    Conf conf;
    for (const char* e : {"all", "eth0", "wlan0"}) conf.entry(e, "1");
    auto r = LooseRpFilter::apply(conf.root());
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_EQ(r->paths().size(), 3u);
    // The first interface disappears while loosened: writing it back fails.
    auto gone = r->paths()[0].parent_path();
    fs::remove_all(gone);
    { [[maybe_unused]] auto change = std::move(r).value(); }
    // The destructor keeps restoring the other entries and does not recreate the removed folder.
    EXPECT_FALSE(fs::exists(gone));
    for (const auto& name : conf.listed()) EXPECT_EQ(conf.value(name), "1") << name;
}

// ---- the record that lets a later start undo a change nobody released ----

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// While the change lasts, the record lists the loosened entries and this process's pid, and it
// passes the this-boot and maker-running checks. default is not listed because it was already 2.
TEST(RpFilterRecord, AChangeIsRecordedWhileItLastsAndTheRecordGoesWithIt) {
    Conf conf;
    for (const char* e : {"all", "eth0"}) conf.entry(e, "1");
    conf.entry("default", "2");
    const auto record = conf.dir / "run/quillmarrow-net1.rp_filter";
    conf.dir.mkdir("run");
    {
        auto r = LooseRpFilter::apply(conf.root(), record);
        ASSERT_TRUE(r.ok()) << r.error().text;
        auto made = Record::parse(sys::linux::read_file(record).value_or(""));
        ASSERT_TRUE(made);
        EXPECT_EQ(as_set(made->entries), (std::set<std::string>{"all", "eth0"}));
        EXPECT_EQ(made->pid, static_cast<uint32_t>(::getpid()));
        EXPECT_TRUE(made->this_boot());
        EXPECT_TRUE(made->maker_running());

        // Its maker still holds the change: a clean-up now leaves it be.
        EXPECT_EQ(LooseRpFilter::restore_left_over(record, conf.root()), 0u);
        EXPECT_EQ(conf.value("all"), "2");
        EXPECT_TRUE(fs::exists(record));
    }
    EXPECT_EQ(conf.value("all"), "1");
    EXPECT_FALSE(fs::exists(record));
    // Releasing the change restores the values, deletes the record and leaves no .tmp file beside
    // it.
    EXPECT_FALSE(fs::exists(conf.dir / "run/quillmarrow-net1.rp_filter.tmp"));

    // Nothing strict, nothing to record.
    auto none = LooseRpFilter::apply(conf.root(), record);
    ASSERT_TRUE(none.ok());
    { [[maybe_unused]] auto gone = std::move(none).value(); }
    // Both entries are now loose beforehand, so the next apply has nothing to change and no record
    // file appears.
    conf.entry("all", "2");
    conf.entry("eth0", "2");
    auto loose = LooseRpFilter::apply(conf.root(), record);
    ASSERT_TRUE(loose.ok());
    EXPECT_FALSE(fs::exists(record));
}

TEST(RpFilterRecord, WhatAKilledProcessLoosenedIsRestoredByTheNextStart) {
    Conf conf;
    for (const char* e : {"all", "default", "eth0", "wlan0", "usb0"}) conf.entry(e, "1");
    conf.entry("lo", "0");
    const auto record = conf.dir / "rp.record";

    // A process that loosens and dies without releasing anything.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto r = LooseRpFilter::apply(conf.root(), record);
        // new leaks the change so its destructor never runs, and _exit skips the rest of teardown.
        // The files stay at 2 and the record stays behind, as if the process had been killed.
        if (r.ok()) new LooseRpFilter(std::move(r).value());  // never released
        ::_exit(r.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char* e : {"all", "default", "eth0", "wlan0", "usb0"}) ASSERT_EQ(conf.value(e), "2") << e;

    // Since then the user chose no filtering on wlan0, and usb0 went away.
    conf.entry("wlan0", "0");
    fs::remove_all(conf.root() / "usb0");

    qmtest::LogRecords records;
    // Only all, default and eth0 are put back, so the count is 3. wlan0 keeps the 0 set since,
    // usb0 is not recreated and lo was never recorded.
    EXPECT_EQ(LooseRpFilter::restore_left_over(record, conf.root()), 3u);
    records.stop();
    for (const char* e : {"all", "default", "eth0"}) EXPECT_EQ(conf.value(e), "1") << e;
    EXPECT_EQ(conf.value("wlan0"), "0");
    EXPECT_EQ(conf.value("lo"), "0");
    EXPECT_FALSE(fs::exists(conf.root() / "usb0"));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(records.lines(), std::vector<std::string>{"INFO quillmarrow_lib::sys::linux::rp_filter restored "
                                                        "reverse-path filtering on 3 entries left loosened by an "
                                                        "earlier run"});
    // Once done, done.
    EXPECT_EQ(LooseRpFilter::restore_left_over(record, conf.root()), 0u);
}

TEST(RpFilterRecord, OnlyThisUsersOwnRecordOfThisBootIsBelieved) {
    // dead keeps this pid but a different start value, so it names a process that is no longer
    // running. earlier_boot differs from dead only in its boot field.
    Record dead = Record::of_this_process();
    dead.started += 1;  // this pid, but another process: the maker is gone
    dead.entries = {"all", "eth0"};
    Record alive = Record::of_this_process();
    alive.entries = dead.entries;
    Record earlier_boot = dead;
    earlier_boot.boot = "00000000-0000-0000-0000-000000000000";

    // place alters the record file after it is written. restores says whether both entries go back
    // to 1, and record_stays whether the file, or a link in its place, still exists afterwards.
    struct Case {
        const char* what;
        std::string text;
        bool root_only = false;
        std::function<void(const fs::path& record)> place = {};
        bool restores = false;
        bool record_stays = true;
    } cases[] = {
        {"a dead maker's record", dead.to_text(), false, {}, true, false},
        {"a running maker's record", alive.to_text()},
        {"a record of an earlier boot", earlier_boot.to_text(), false, {}, false, false},
        {"an entry that climbs out", dead.to_text() + "entry ..\n"},
        {"an entry with a slash", dead.to_text() + "entry eth0/../../x\n"},
        {"an unknown line", dead.to_text() + "note hello\n"},
        {"no process line", "boot " + dead.boot + "\nentry all\n"},
        {"a last line without its line feed", dead.to_text() + "entry eth0"},
        {"another user's file", dead.to_text(), true,
         [](const fs::path& record) { ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0); }},
        {"a link to a record", dead.to_text(), false,
         [](const fs::path& record) {
             fs::rename(record, record.string() + ".real");
             fs::create_symlink(record.string() + ".real", record);
         }},
    };
    // A malformed record is rejected whole and left in place. An earlier boot's record is deleted
    // without restoring. A record owned by another user or reached through a symlink is not
    // believed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Changing the owner needs root, so without it that case is skipped.
        if (c.root_only && ::geteuid() != 0) continue;
        Conf conf;
        for (const char* e : {"all", "eth0"}) conf.entry(e, "2");
        const auto record = conf.dir.write("rp.record", c.text);
        if (c.place) c.place(record);

        EXPECT_EQ(LooseRpFilter::restore_left_over(record, conf.root()), c.restores ? 2u : 0u);
        for (const char* e : {"all", "eth0"}) EXPECT_EQ(conf.value(e), c.restores ? "1" : "2") << e;
        // symlink_status checks the path itself, so a symlink counts as present without being
        // followed.
        EXPECT_EQ(fs::exists(fs::symlink_status(record)), c.record_stays);
    }
}

// When the record's folder does not exist, the change still happens and one warning names the path
// and the operating system's error.
TEST(RpFilterRecord, ARecordThatCannotBeWrittenIsAWarningAndTheChangeGoesOn) {
    Conf conf;
    conf.entry("all", "1");
    const auto record = conf.dir / "no/such/folder/rp.record";
    qmtest::LogRecords records(qm::log::Level::Warn);
    auto r = LooseRpFilter::apply(conf.root(), record);
    records.stop();
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(conf.value("all"), "2");
    EXPECT_EQ(records.lines(), std::vector<std::string>{"WARN quillmarrow_lib::sys::linux::rp_filter couldn't record "
                                                        "the reverse-path filter change in \"" +
                                                        record.string() +
                                                        "\": No such file or directory (os error 2)"});
}

}  // namespace

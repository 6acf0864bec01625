// Reverse-path filter loosening on fixture trees shaped like
// /proc/sys/net/ipv4/conf.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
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

namespace {

using namespace qm;
using qm::sys::linux::LooseRpFilter;
namespace fs = std::filesystem;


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
        auto r = LooseRpFilter::apply(conf.root());
        ASSERT_TRUE(r.ok()) << r.error().text;
        change.emplace(std::move(r).value());
    }
    records.stop();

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
    for (const auto& c : cases) EXPECT_EQ(conf.value(c.entry), c.changes ? "2" : c.before) << c.entry;
    { [[maybe_unused]] LooseRpFilter gone = std::move(moved); }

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
    ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);

    Conf conf;
    for (const char* e : {"all", "eth0", "wlan0"}) conf.entry(e, "1");
    auto order = conf.listed();
    // The second entry in listing order is the one that cannot be written.
    fs::remove(conf.root() / order[1] / "rp_filter");
    fs::create_symlink("/proc/self/fd/" + std::to_string(fd), conf.root() / order[1] / "rp_filter");

    auto r = LooseRpFilter::apply(conf.root());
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
    EXPECT_FALSE(fs::exists(gone));
    for (const auto& name : conf.listed()) EXPECT_EQ(conf.value(name), "1") << name;
}

}  // namespace

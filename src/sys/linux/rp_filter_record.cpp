/*
 * Creates, writes, reads and checks the record of a reverse-path-filter change. of_this_process
 * fills in the boot id and this process's pid and start time. to_text writes lines that parse
 * reads back; parse refuses a repeated boot or process line, unknown keys and entry names that are
 * not plain. this_boot and maker_running compare the stored identity with what /proc shows now,
 * and record_path names the file after the network namespace.
 */
#include "sys/linux/rp_filter_record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "common/text.hpp"
#include "sys/linux/fs_read.hpp"
#include "sys/linux/runtime_dir.hpp"

namespace qm::sys::linux::rp_filter {

namespace {

// Only text that is wholly a number of T counts: empty text, trailing characters or an
// out-of-range value all fail.
template <class T>
bool parse_number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// An unreadable file gives the empty string.
std::string boot_id() { return std::string(trim_ascii(read_file("/proc/sys/kernel/random/boot_id").value_or(""))); }

// A process's start time from /proc/<pid>/stat: the 22nd field, counted
// after the name in parentheses, which may itself hold spaces and ')'.
std::optional<uint64_t> start_time(const std::string& pid) {
    auto text = read_file("/proc/" + pid + "/stat");
    if (!text) return std::nullopt;
    // The last ')' ends the name: for "42 (a) b) S 1 ..." the fields are counted from "S", the
    // 3rd.
    auto name_end = text->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(name_end + 1);
    // The fields after the name start with the 3rd (the state).
    for (int field = 3;; ++field) {
        rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
        auto end = std::min(rest.size(), rest.find(' '));
        // The line ran out before the 22nd field.
        if (rest.empty()) return std::nullopt;
        if (field == 22) {
            uint64_t started = 0;
            if (!parse_number(rest.substr(0, end), started)) return std::nullopt;
            return started;
        }
        rest = rest.substr(end);
    }
}

// A single name inside the conf folder, nothing that climbs out of it.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

Record Record::of_this_process() {
    Record r;
    r.boot = boot_id();
    r.pid = static_cast<uint32_t>(::getpid());
    // An unreadable start time is stored as 0.
    r.started = start_time("self").value_or(0);
    return r;
}

std::string Record::to_text() const {
    std::string out = format("boot {}\nprocess {} {}\n", boot, pid, started);
    for (const auto& e : entries) out += "entry " + e + "\n";
    return out;
}

std::optional<Record> Record::parse(std::string_view text) {
    Record r;
    bool has_boot = false, has_process = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;  // every line ends with a line feed
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        auto space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        std::string_view key = line.substr(0, space), value = line.substr(space + 1);
        // A second boot or process line falls through to the else branch and rejects the whole
        // text.
        if (key == "boot" && !has_boot) {
            r.boot = std::string(value);
            has_boot = true;
        } else if (key == "process" && !has_process) {
            auto gap = value.find(' ');
            if (gap == std::string_view::npos || !parse_number(value.substr(0, gap), r.pid) ||
                !parse_number(value.substr(gap + 1), r.started)) {
                return std::nullopt;
            }
            has_process = true;
        } else if (key == "entry" && plain_name(value)) {
            // Entries may repeat; each is kept in order.
            r.entries.emplace_back(value);
        } else {
            return std::nullopt;
        }
    }
    if (!has_boot || !has_process) return std::nullopt;
    return r;
}

bool Record::this_boot() const { return boot == boot_id(); }

bool Record::maker_running() const {
    // A pid of 0 never counts as running. Otherwise the pid must exist with the recorded start
    // time, so a reused pid with another start time counts as ended.
    if (pid == 0) return false;
    auto now = start_time(std::to_string(pid));
    return now && *now == started;
}

std::optional<std::filesystem::path> record_path() {
    struct stat st {};
    // Each network namespace has its own inode here: an inode of 12 gives the suffix
    // "-net12.rp_filter".
    if (::stat("/proc/self/ns/net", &st) != 0) return std::nullopt;
    return runtime_file(format("-net{}.rp_filter", static_cast<uint64_t>(st.st_ino)));
}

}  // namespace qm::sys::linux::rp_filter

// Reading and saving the per-user files. A save never writes over a file
// the program could not read back: that file is moved aside first, so that
// whatever the user had in it stays on disk.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "app/persist.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "sys/linux/regular_file.hpp"

namespace qm::app::persist {

namespace {

constexpr const char* kTarget = "quillmarrow_lib::app::persist";
// How many names a file moved aside within one second may try.
constexpr unsigned kAsideTries = 100;


using sys::linux::FileRead;

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// Why what sits at the path must not be written over; none when nothing is
// there or it is a file of ours.
std::optional<std::string> unreadable(const std::filesystem::path& path, const Readable& readable) {
    auto found = sys::linux::read_regular_file(path, kMaxFileBytes);
    switch (found.outcome) {
        case FileRead::Outcome::Missing: return std::nullopt;
        case FileRead::Outcome::Unusable: return std::move(found.problem);
        case FileRead::Outcome::Read: break;
    }
    if (readable(found.bytes)) return std::nullopt;
    return "the content is not valid";
}

// A copy of the file moved aside, ordered by its name's time stamp and then
// its tie-breaker (none counts as 1): the order in which they were made, as
// long as a tie-breaker is never used twice within one second.
struct Aside {
    std::string stamp;
    unsigned long tie_breaker = 1;
    std::filesystem::path path;

    bool operator<(const Aside& other) const {
        return std::tie(stamp, tie_breaker) < std::tie(other.stamp, other.tie_breaker);
    }
};

std::optional<Aside> aside_from(const std::filesystem::path& entry, const std::string& prefix) {
    constexpr size_t kStamp = 15;  // "20240517-093000"
    const std::string name = entry.filename().string();
    if (name.size() < prefix.size() + kStamp || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    Aside aside{name.substr(prefix.size(), kStamp), 1, entry};
    const std::string rest = name.substr(prefix.size() + kStamp);
    if (rest.empty()) return aside;
    if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-') return std::nullopt;
    aside.tie_breaker = 0;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        aside.tie_breaker = aside.tie_breaker * 10 + static_cast<unsigned long>(c - '0');
    }
    return aside;
}

// The copies of the file moved aside that are in its folder, oldest first.
std::vector<Aside> copies_aside(const std::filesystem::path& path) {
    const std::string prefix = path.filename().string() + ".bad-";
    std::vector<Aside> found;
    std::error_code ec;
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto aside = aside_from(it->path(), prefix)) found.push_back(std::move(*aside));
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Keeps the newest kKeptAside copies and removes the older ones: a file that
// goes bad on every save must not fill the folder.
void prune_aside(const std::filesystem::path& path) {
    auto copies = copies_aside(path);
    for (size_t i = 0; i + kKeptAside < copies.size(); ++i) {
        if (::unlink(copies[i].path.c_str()) == 0) {
            QM_INFO(kTarget, "removed the old copy {}", quoted(copies[i].path));
        }
    }
}

// Moves whatever is at the path to a name of its own; the new path. Within
// one second the tie-breaker goes on from the highest in use, so that a name
// freed by pruning never makes a new copy look older than it is.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::tzset();
    ::localtime_r(&now, &local);
    const auto stamp = aside_from(aside_name(path, local), path.filename().string() + ".bad-");
    unsigned long first = 1;
    for (const auto& copy : copies_aside(path)) {
        if (stamp && copy.stamp == stamp->stamp) first = std::max(first, copy.tie_breaker + 1);
    }
    for (unsigned long tie_breaker = first; tie_breaker < first + kAsideTries; ++tie_breaker) {
        auto aside = aside_name(path, local, static_cast<unsigned>(tie_breaker));
        auto moved = sys::linux::rename_without_replacing(path, aside);
        if (moved) return aside;
        if (moved.error().os_code != EEXIST) return std::move(moved).error();
    }
    return Error(ErrorKind::AlreadyExists, format("{} names to keep it under are all taken", kAsideTries));
}

// Runs once the new bytes wait in the temporary file, right before they
// replace the target.
bool keep_what_is_there(const std::filesystem::path& path, const Readable& readable) {
    auto problem = unreadable(path, readable);
    if (!problem) return true;
    auto aside = set_aside(path);
    if (!aside) {
        QM_WARN(kTarget, "saving {} failed: the unreadable file there could not be moved aside: {}", quoted(path),
                aside.error().text);
        return false;
    }
    QM_WARN(kTarget, "moved the unreadable {} aside to {}: {}", quoted(path), quoted(*aside), *problem);
    prune_aside(path);
    return true;
}

}  // namespace

std::optional<std::string> read(const std::filesystem::path& path) {
    auto found = sys::linux::read_regular_file(path, kMaxFileBytes);
    if (found.outcome != FileRead::Outcome::Read) return std::nullopt;
    return std::move(found.bytes);
}

void write(const std::filesystem::path& path, std::string_view bytes, const Readable& readable) {
    // Written, it would be read back as unreadable and moved aside by the
    // next save, the last good file with it.
    if (bytes.size() > kMaxFileBytes) {
        QM_WARN(kTarget, "saving {} failed: {} bytes are more than the {} a file may hold", quoted(path), bytes.size(),
                kMaxFileBytes);
        return;
    }
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    auto tmp = path;
    tmp.replace_extension("json.tmp");
    // A save that fails leaves the last good file in place, and the memory
    // copy keeps the change; there is nobody to tell but the next save.
    (void)sys::linux::replace_file(path, tmp, bytes, [&] { return keep_what_is_there(path, readable); });
}

std::filesystem::path aside_name(const std::filesystem::path& path, const std::tm& local, unsigned tie_breaker) {
    char stamp[32];
    if (std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) == 0) stamp[0] = '\0';
    std::string name = path.filename().string() + ".bad-" + stamp;
    if (tie_breaker > 1) name += "-" + std::to_string(tie_breaker);
    return path.parent_path() / name;
}

}  // namespace qm::app::persist

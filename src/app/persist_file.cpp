// Reading and saving the per-user files. A save never writes over a file
// the program could not read back: that file is moved aside first, so that
// whatever the user had in it stays on disk.
#include <cerrno>
#include <system_error>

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

// Moves whatever is at the path to a name of its own; the new path.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::tzset();
    ::localtime_r(&now, &local);
    for (unsigned tie_breaker = 1; tie_breaker <= kAsideTries; ++tie_breaker) {
        auto aside = aside_name(path, local, tie_breaker);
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
    return true;
}

}  // namespace

std::optional<std::string> read(const std::filesystem::path& path) {
    auto found = sys::linux::read_regular_file(path, kMaxFileBytes);
    if (found.outcome != FileRead::Outcome::Read) return std::nullopt;
    return std::move(found.bytes);
}

void write(const std::filesystem::path& path, std::string_view bytes, const Readable& readable) {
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

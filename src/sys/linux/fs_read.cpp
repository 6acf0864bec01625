#include "sys/linux/fs_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fd.hpp"

namespace qm::sys::linux {

namespace {

// Room for the first read of a file that reports no size, as /proc files do.
constexpr size_t kFirstRead = size_t{64} << 10;

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path, size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // A regular file comes whole in one read into a buffer of its size; a
    // generated one (/proc) reports size 0, and each read gives what its
    // generator produced for that call, so the buffer grows until a read
    // finds the end. One byte beyond the limit tells a file over it.
    struct stat st {};
    size_t room = kFirstRead;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) room = static_cast<size_t>(st.st_size) + 1;
    std::string out;
    out.resize(std::min(room, limit + 1));
    size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (out.size() > limit) return std::nullopt;
            out.resize(std::min(out.size() * 2, limit + 1));
        }
        ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    if (used > limit) return std::nullopt;
    out.resize(used);
    return out;
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qm::sys::linux

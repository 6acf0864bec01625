#include "sys/linux/rp_filter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "sys/linux/fs_read.hpp"

namespace qm::sys::linux {

namespace {

constexpr const char* kTarget = "quillmarrow_lib::sys::linux::rp_filter";

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Creates or truncates the file and writes the one byte.
Status write_byte(const std::filesystem::path& path, char value) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::last_os();
    ssize_t n;
    do {
        n = ::write(fd, &value, 1);
    } while (n < 0 && errno == EINTR);
    Status result;
    if (n < 0) result = Error::last_os();
    else if (n == 0) result = Error(ErrorKind::WriteZero, "failed to write whole buffer");
    ::close(fd);
    return result;
}

}  // namespace

Result<LooseRpFilter> LooseRpFilter::apply(const std::filesystem::path& conf) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(conf, ec);
    if (ec) return Error::from(ec);

    // Going out of scope on an error restores what was switched so far.
    LooseRpFilter change;
    const fs::directory_iterator end;
    while (it != end) {
        auto file = it->path() / "rp_filter";
        // Unreadable files and any value but strict mode are left alone.
        if (auto text = read_file(file); text && trim(*text) == "1") {
            if (auto written = write_byte(file, '2'); !written) return std::move(written).error();
            change.paths_.push_back(std::move(file));
        }
        it.increment(ec);
        if (ec) return Error::from(ec);
    }

    if (!change.paths_.empty()) {
        QM_INFO(kTarget, "loosened reverse-path filtering on {} entries", change.paths_.size());
    }
    return change;
}

LooseRpFilter::LooseRpFilter(LooseRpFilter&& other) noexcept : paths_(std::exchange(other.paths_, {})) {}

LooseRpFilter& LooseRpFilter::operator=(LooseRpFilter&& other) noexcept {
    if (this != &other) {
        restore();
        paths_ = std::exchange(other.paths_, {});
    }
    return *this;
}

LooseRpFilter::~LooseRpFilter() { restore(); }

void LooseRpFilter::restore() noexcept {
    for (const auto& path : paths_) (void)write_byte(path, '1');
    paths_.clear();
}

}  // namespace qm::sys::linux

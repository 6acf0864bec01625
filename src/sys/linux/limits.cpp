/*
 * Reads the process's open-file limits with getrlimit and, when raising them, with setrlimit,
 * reporting an unlimited value as the largest 64-bit count.
 */
#include "sys/linux/limits.hpp"

#include <sys/resource.h>

#include <limits>

namespace qm::sys::linux::limits {

namespace {

uint64_t as_count(rlim_t value) {
    if (value == RLIM_INFINITY) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

}  // namespace

Result<uint64_t> raise_open_files() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        auto e = Error::last_os();
        return e.wrapped("reading the open-file limit failed: " + e.text);
    }
    // setrlimit is called only when the soft limit is below the hard one. Otherwise the limit is
    // returned as is.
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            auto e = Error::last_os();
            return e.wrapped("raising the open-file limit failed: " + e.text);
        }
        limit = raised;
    }
    return as_count(limit.rlim_cur);
}

uint64_t open_files() {
    rlimit limit{};
    // If the limit cannot be read, the result falls back to 1024.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return as_count(limit.rlim_cur);
}

}  // namespace qm::sys::linux::limits

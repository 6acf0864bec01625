#include "sys/linux/current_exe.hpp"

#include <unistd.h>

#include <string>

namespace qm::sys::linux {

Result<std::filesystem::path> current_exe() {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return Error::last_os();
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return std::filesystem::path(buf);
        }
        // The link may have been cut short: try again with more room.
        buf.resize(buf.size() * 2);
    }
}

}  // namespace qm::sys::linux

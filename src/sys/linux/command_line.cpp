/*
 * Reads this process's arguments from /proc/self/cmdline, where each argument ends in a NUL byte,
 * and splits them into strings. A failed read gives an empty list.
 */
#include "sys/linux/command_line.hpp"

#include "sys/linux/fs_read.hpp"

namespace qm::sys::linux {

std::vector<std::string> command_line() {
    auto text = read_file("/proc/self/cmdline");
    if (!text) return {};
    return split_command_line(*text);
}

std::vector<std::string> split_command_line(std::string_view text) {
    std::vector<std::string> args;
    while (!text.empty()) {
        auto end = text.find('\0');
        // A last piece without a closing NUL is still kept. A trailing NUL adds no empty argument,
        // but two NULs in a row do.
        if (end == std::string_view::npos) {
            args.emplace_back(text);
            break;
        }
        args.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return args;
}

}  // namespace qm::sys::linux

// The process's own command line, read afresh from /proc/self/cmdline, so
// that code far from main can look at the options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::sys::linux {

// Every argument, the program name first; empty when it cannot be read.
std::vector<std::string> command_line();

// The arguments held by the text of a cmdline file: each one ends with a
// NUL byte (a missing final NUL is tolerated); empty arguments are kept.
std::vector<std::string> split_command_line(std::string_view text);

}  // namespace qm::sys::linux

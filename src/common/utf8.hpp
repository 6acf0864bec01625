// UTF-8 helpers.
#pragma once

#include <string>
#include <string_view>

namespace qm::utf8 {

bool valid(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace qm::utf8

// Locale-independent Unicode text operations on UTF-8: the full lower-case
// mapping and white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace qm::unicode {

// The full lower-case mapping of the Unicode Character Database, including
// one-to-many mappings (U+0130 becomes "i" followed by U+0307) and the
// Final_Sigma rule for U+03A3. No locale is consulted. Bytes that are not
// part of a valid UTF-8 sequence are copied through unchanged.
std::string to_lower_full(std::string_view utf8);

// The White_Space property of the Unicode Character Database.
bool is_white_space(char32_t c);

// The text without White_Space code points at its start, its end or both.
// The text must be valid UTF-8; the result is a view into it.
std::string_view trim_white_space(std::string_view utf8);
std::string_view trim_white_space_start(std::string_view utf8);
std::string_view trim_white_space_end(std::string_view utf8);

}  // namespace qm::unicode

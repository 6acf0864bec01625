// Reading a command's arguments from the JSON object the page sends. A key
// that is absent, and a value of the wrong JSON type, reject the call with a
// text that names the key and the command; keys the command does not read
// are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace qm::shell::args {

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid(std::string_view key, std::string_view command, std::string_view detail);
// "command {command} missing required key {key}"
std::string missing_key(std::string_view command, std::string_view key);
// How a JSON value is named in a decoding message: "string \"5\"",
// "floating point `2.5`", "integer `-1`", "boolean `true`", "null", "map",
// "sequence".
std::string describe(const Json& value);

// The required value under `key`; the error's text is the whole rejection.
Result<const Json*> required(const Json& args, std::string_view command, std::string_view key);
Result<bool> boolean(const Json& args, std::string_view command, std::string_view key);
Result<std::string> text(const Json& args, std::string_view command, std::string_view key);
// A whole number from 0 to 4294967295; negative, fractional and larger
// numbers are refused.
Result<uint32_t> u32(const Json& args, std::string_view command, std::string_view key);
// Any JSON number, integer or not.
Result<double> number(const Json& args, std::string_view command, std::string_view key);

}  // namespace qm::shell::args

/*
 * Reads typed values out of a command's argument object. Each reader goes through required first
 * and then checks the JSON kind. An absent key or a value of the wrong kind becomes an
 * InvalidInput error, built from invalid, missing_key and describe, so every rejection has the
 * same outer shape.
 */
#include "shell/args.hpp"

#include <cmath>
#include <limits>

namespace qm::shell::args {

namespace {

// Puts the detail inside the shared "invalid args" frame; every rejection made by the readers
// below has the kind InvalidInput.
Error refused(std::string_view key, std::string_view command, std::string_view detail) {
    return Error(ErrorKind::InvalidInput, invalid(key, command, detail));
}

std::string wrong_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace

std::string invalid(std::string_view key, std::string_view command, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

// The default case covers the library's remaining kinds, such as binary or discarded values.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string: return "string " + value.dump();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::object: return "map";
        case Json::value_t::array: return "sequence";
        default: return "value";
    }
}

// An args value that is not an object, such as an array or null, reads as a missing key rather
// than as a separate error. The returned pointer points into args and is valid only while args is.
Result<const Json*> required(const Json& args, std::string_view command, std::string_view key) {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) return &*it;
    }
    return refused(key, command, missing_key(command, key));
}

Result<bool> boolean(const Json& args, std::string_view command, std::string_view key) {
    auto value = required(args, command, key);
    if (!value) return std::move(value).error();
    if (!(*value)->is_boolean()) return refused(key, command, wrong_type(**value, "a boolean"));
    return (*value)->get<bool>();
}

Result<std::string> text(const Json& args, std::string_view command, std::string_view key) {
    auto value = required(args, command, key);
    if (!value) return std::move(value).error();
    if (!(*value)->is_string()) return refused(key, command, wrong_type(**value, "a string"));
    return (*value)->get<std::string>();
}

// In a parsed document the JSON library keeps non-negative integers as unsigned and negative ones
// as signed. So 4294967296 takes the first branch and -1 the second, and both are refused with
// "invalid value". Floats such as 2.0, and strings, reach the wrong-type text.
Result<uint32_t> u32(const Json& args, std::string_view command, std::string_view key) {
    auto value = required(args, command, key);
    if (!value) return std::move(value).error();
    const Json& v = **value;
    if (v.is_number_unsigned()) {
        auto n = v.get<uint64_t>();
        if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
        return refused(key, command, "invalid value: " + describe(v) + ", expected u32");
    }
    if (v.is_number_integer()) return refused(key, command, "invalid value: " + describe(v) + ", expected u32");
    return refused(key, command, wrong_type(v, "u32"));
}

// Integers and floats alike are accepted and converted; a boolean or a numeric string such as "5"
// is refused.
Result<double> number(const Json& args, std::string_view command, std::string_view key) {
    auto value = required(args, command, key);
    if (!value) return std::move(value).error();
    if (!(*value)->is_number()) return refused(key, command, wrong_type(**value, "f64"));
    return (*value)->get<double>();
}

}  // namespace qm::shell::args

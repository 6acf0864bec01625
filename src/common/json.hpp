// JSON records: keys keep the order in which they were written, and records
// are sent or printed in compact form.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qm {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
inline std::string compact(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An optional value as a record writes it: the value, or null when absent.
template <class T>
Json optional_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace qm

// JSON records: keys keep the order in which they were written, and records
// are sent or printed in compact form.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qm {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
inline std::string compact(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm
